/*
 * Reads and writes private-profile settings by loading the whole file into Line records and
 * scanning them. SectionOf, KeyOf and ValueOf each parse one line, and FindValue takes a key from
 * the first section of a given name. Every read and write reopens the file, so nothing is kept
 * between calls. A write edits the lines in memory and then rebuilds the whole file through
 * WriteAll.
 */
#include "platform/IniFile.h"

#include "platform/ExePath.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace kx {

namespace {

// One line of the file as read: its text without the line end, and the line end itself.
struct Line {
    std::string text;
    std::string end; // "\r\n", "\n" or empty for a last line without one
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Case folding covers ASCII only, so every byte outside A-Z, including GBK lead and trail bytes,
// must match exactly.
bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The section name of a header line, or nothing when the line is not a header.
std::optional<std::string_view> SectionOf(const std::string& text)
{
    std::string_view s = Trim(text);
    if (s.empty() || s.front() != '[')
        return std::nullopt;
    s.remove_prefix(1);
    // Text after the first ']' is ignored, and a header without ']' takes the rest of the line, so
    // "[ Net " names Net.
    auto close = s.find(']');
    if (close != std::string_view::npos)
        s = s.substr(0, close);
    return Trim(s);
}

// Key of a key line (the whole trimmed line when it has no '=').
std::string_view KeyOf(const std::string& text)
{
    std::string_view s = Trim(text);
    return Trim(s.substr(0, s.find('=')));
}

std::string_view ValueOf(const std::string& text)
{
    std::string_view s = Trim(text);
    auto eq = s.find('=');
    if (eq == std::string_view::npos)
        return {};
    s = Trim(s.substr(eq + 1));
    // One pair of enclosing quotes is not part of the value.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return s;
}

bool ReadLines(const std::string& path, std::vector<Line>& lines)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Interrupted reads retry. Any other error or end of file stops the loop with what was
        // read so far, and the call still counts as a success.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::size_t start = 0;
    // Example: "a=1\r\nb=2" gives {"a=1","\r\n"} and {"b=2",""}, and an empty file gives no lines.
    while (start < data.size()) {
        std::size_t nl = data.find('\n', start);
        Line line;
        if (nl == std::string::npos) {
            line.text = data.substr(start);
            start = data.size();
        } else {
            line.text = data.substr(start, nl - start);
            line.end = "\n";
            start = nl + 1;
        }
        // A CR before the LF, or one ending a last line, moves into the line end, so keys and
        // values never carry it.
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.end.insert(0, "\r");
        }
        lines.push_back(std::move(line));
    }
    return true;
}

bool WriteAll(const std::string& path, const std::vector<Line>& lines)
{
    std::string data;
    for (const Line& line : lines)
        data += line.text + line.end;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        // Short writes loop until every byte is out. A zero-byte or failed write ends the loop as
        // a failure.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close also makes the whole write fail.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// Index of the key's line inside the section, if any.
std::optional<std::string> FindValue(const std::vector<Line>& lines, std::string_view section, std::string_view key)
{
    bool inSection = false;
    for (const Line& line : lines) {
        if (auto name = SectionOf(line.text)) {
            if (inSection)
                break; // the first section of that name is the one that counts
            inSection = SameName(*name, section);
            continue;
        }
        // A blank line has an empty key, so without the emptiness check an empty lookup key would
        // match blank lines.
        if (inSection && SameName(KeyOf(line.text), key) && !Trim(line.text).empty())
            return std::string(ValueOf(line.text));
    }
    return std::nullopt;
}

} // namespace

CIniFile::CIniFile()
    : m_directory(ExecutableDir())
{
}

CIniFile::CIniFile(std::string directory)
    : m_directory(std::move(directory))
{
    // An empty directory stays empty, so FullPath gives the bare file name, which is resolved
    // against the working directory.
    if (!m_directory.empty() && m_directory.back() != '/')
        m_directory += '/';
}

CIniFile::~CIniFile() = default;

std::string CIniFile::FullPath(const char* fileName) const
{
    return m_directory + fileName;
}

int CIniFile::ReadInt(const char* section, const char* key, const char* fileName) const
{
    std::vector<Line> lines;
    if (!ReadLines(FullPath(fileName), lines))
        return DefaultValue;
    auto value = FindValue(lines, section, key);
    // A key that is present but empty, as in "key=", also gives DefaultValue rather than 0.
    if (!value || value->empty())
        return DefaultValue;
    return ParseProfileInt(*value);
}

std::string CIniFile::ReadString(const char* section, const char* key, const char* fileName) const
{
    std::vector<Line> lines;
    if (!ReadLines(FullPath(fileName), lines))
        return {};
    auto value = FindValue(lines, section, key);
    if (!value)
        return {};
    // The limit counts bytes, not characters: a 300-byte value comes back as its first 254 bytes.
    if (value->size() > kMaxStringValue)
        value->resize(kMaxStringValue);
    return *value;
}

int CIniFile::WriteInt(const char* key, const char* section, const char* fileName, int value) const
{
    return WriteString(section, key, std::to_string(value).c_str(), fileName);
}

int CIniFile::WriteString(const char* section, const char* key, const char* value, const char* fileName) const
{
    const std::string path = FullPath(fileName);
    std::vector<Line> lines;
    // A missing or unreadable file leaves lines empty, so the section and key are written as a new
    // file.
    ReadLines(path, lines);

    // New lines follow the file's own line ends; a new file gets CR LF like the original build's.
    std::string eol = "\r\n";
    for (const Line& line : lines) {
        if (!line.end.empty()) {
            eol = line.end;
            break;
        }
    }
    // A last line without a line end gets one, so anything appended after it starts on its own
    // line.
    if (!lines.empty() && lines.back().end.empty())
        lines.back().end = eol;

    const std::string newLine = std::string(key) + "=" + value;
    bool inSection = false;
    std::optional<std::size_t> insertAt; // after the section's last non-blank line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto name = SectionOf(lines[i].text)) {
            if (inSection)
                break;
            inSection = SameName(*name, section);
            if (inSection)
                insertAt = i + 1;
            continue;
        }
        // Blank lines do not move insertAt, so a new key goes before the blank lines that separate
        // sections. Comment lines do move it.
        if (!inSection || Trim(lines[i].text).empty())
            continue;
        if (SameName(KeyOf(lines[i].text), key)) {
            // Keep the key as the file spells it.
            std::string_view spelled = KeyOf(lines[i].text);
            // Only the first matching line is rewritten. Everything after its '=' is replaced,
            // while its line end is kept.
            lines[i].text = std::string(spelled) + "=" + value;
            return WriteAll(path, lines) ? 1 : 0;
        }
        insertAt = i + 1;
    }
    if (insertAt) {
        // Example: for "[A]","x=1","","[B]", a new key y in A is inserted at index 2, which gives
        // x=1, y=..., a blank line, then [B].
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insertAt), Line {newLine, eol});
    } else {
        lines.push_back(Line {"[" + std::string(section) + "]", eol});
        lines.push_back(Line {newLine, eol});
    }
    return WriteAll(path, lines) ? 1 : 0;
}

int ParseProfileInt(std::string_view text)
{
    std::size_t i = 0;
    // Unlike Trim, this skip also passes over CR and LF.
    while (i < text.size() && (IsBlank(text[i]) || text[i] == '\r' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Unsigned arithmetic wraps modulo 2^32: "4294967297" gives 1, and "-5" becomes 0u-5, which
    // the cast returns as -5.
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

} // namespace kx
