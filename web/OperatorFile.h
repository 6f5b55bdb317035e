#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx {

// One operator who may answer in the browser.
struct OperatorAccount {
    std::string name;
    std::string hash; // argon2id, encoded
};

// The station's operators file, operators.txt beside cfg.ini (format in docs/web.md): a version line
// and one line per operator, "NAME<TAB>HASH". Written whole to a fresh file that replaces the old one
// (mode 0600); a symbolic link in its place is refused, never followed, on reading and writing.
// Any thread; one writer at a time is the caller's affair.
class COperatorFile {
public:
    static constexpr const char* kFileName = "operators.txt";
    static constexpr const char* kVersionLine = "kx_faq_server operators 1";
    static constexpr std::size_t kMaxNameBytes = 32;
    static constexpr std::size_t kMaxOperators = 1000;
    static constexpr long kMaxFileBytes = 1 << 20;

    enum class Status {
        Ok, // read (no file at all reads as an empty list)
        Unreadable, // cannot be opened or read (permissions, a folder, I/O)
        Link, // a symbolic link
        Malformed, // not this format, or a line that breaks it
        NewerVersion, // a version this station does not know
    };

    // folder with its trailing '/'.
    explicit COperatorFile(std::string folder);

    std::string Path() const { return m_path; }

    // The accounts in file order; problem says why when the status is not Ok.
    Status Read(std::vector<OperatorAccount>& accounts, std::string& problem) const;
    // Replaces the file with accounts; false with problem when it cannot be written.
    bool Write(const std::vector<OperatorAccount>& accounts, std::string& problem) const;

    // A name: 1 to kMaxNameBytes of ASCII letters, digits, '.', '_' and '-', starting with a letter or
    // a digit. Any thread.
    static bool IsValidName(std::string_view name);

private:
    // The whole file from `fd`, at most kMaxFileBytes.
    Status ReadText(int fd, std::string& text, std::string& problem) const;
    // The accounts its text lists, each line checked.
    Status Parse(const std::string& text, std::vector<OperatorAccount>& accounts, std::string& problem) const;

    std::string m_path;
};

} // namespace kx
