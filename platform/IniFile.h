#pragma once

#include <string>
#include <string_view>

namespace kx {

// Settings file access with the private-profile rules: "[section]" headers, "key=value" lines,
// names compared without regard to ASCII case, the file and section created on the first
// write, a key updated in place and every other line kept byte for byte. Files written
// elsewhere (GBK or ASCII, CR LF or LF line ends) read the same.
// Lives only for the duration of one handler. Thread contract: user-interface thread.
class CIniFile {
public:
    static constexpr std::size_t kMaxStringValue = 254; // the 255-byte buffer less its terminator

    // Files are looked up in directory (with its trailing '/'); the executable's by default.
    CIniFile();
    explicit CIniFile(std::string directory);
    virtual ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    // What ReadInt returns for a missing (or empty) key; the caller sets it before the read.
    int DefaultValue = 0;

    int ReadInt(const char* section, const char* key, const char* fileName) const;
    // At most kMaxStringValue bytes; a missing key gives the empty text.
    std::string ReadString(const char* section, const char* key, const char* fileName) const;
    // Writes return 1 on success and 0 when the file cannot be written.
    int WriteInt(const char* key, const char* section, const char* fileName, int value) const;
    int WriteString(const char* section, const char* key, const char* value, const char* fileName) const;

    std::string FullPath(const char* fileName) const;

private:
    std::string m_directory;
};

// The profile integer rule: optional blanks, an optional sign, then decimal digits up to
// the first other character; 0 when there are none. Wraps like a 32-bit value.
int ParseProfileInt(std::string_view text);

} // namespace kx
