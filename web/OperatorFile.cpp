/*
 * Reads and writes the operators file without following a symbolic link. Read opens with
 * O_NOFOLLOW, accepts only a regular file within kMaxFileBytes, gathers its bytes with ReadText
 * and hands them to Parse, which wants the version line and then one checked NAME<TAB>HASH line
 * per operator. Write builds the whole text, writes it to a fresh file in the same folder, syncs
 * it, renames it over the old path and then syncs the folder.
 */
#include "web/OperatorFile.h"

#include "web/PasswordHash.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

namespace {

// Closes a descriptor on every way out.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool IsLink(const std::string& path)
{
    struct stat info { };
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried; a partial one advances done and the loop
        // writes the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string SystemText(int error)
{
    return std::strerror(error);
}

} // namespace

COperatorFile::COperatorFile(std::string folder)
{
    // Adds a missing slash, so 'cfg' and 'cfg/' both give 'cfg/operators.txt'; an empty folder
    // gives the bare name in the working directory.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    m_path = folder + kFileName;
}

bool COperatorFile::IsValidName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(name.front()))
        return false;
    for (char c : name)
        if (!alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

COperatorFile::Status COperatorFile::Read(std::vector<OperatorAccount>& accounts, std::string& problem) const
{
    accounts.clear();
    problem.clear();
    // O_NONBLOCK lets open return at once even on a FIFO, which the S_ISREG check then refuses;
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, reported as Link.
    const int fd = open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return Status::Ok;
        problem = m_path + ": " + SystemText(errno);
        return errno == ELOOP ? Status::Link : Status::Unreadable;
    }
    FdCloser closer {fd};
    struct stat info { };
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = m_path + ": not a regular file";
        return Status::Unreadable;
    }
    // Refused before anything is loaded; ReadText checks again because the file can grow after
    // fstat.
    if (info.st_size > kMaxFileBytes) {
        problem = m_path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return Status::Malformed;
    }
    std::string text;
    if (const Status read = ReadText(fd, text, problem); read != Status::Ok)
        return read;
    return Parse(text, accounts, problem);
}

COperatorFile::Status COperatorFile::ReadText(int fd, std::string& text, std::string& problem) const
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = m_path + ": " + SystemText(errno);
            return Status::Unreadable;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            problem = m_path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return Status::Malformed;
        }
    }
    return Status::Ok;
}

COperatorFile::Status COperatorFile::Parse(
    const std::string& text, std::vector<OperatorAccount>& accounts, std::string& problem) const
{
    // A malformed line clears accounts, so the caller never gets part of a list; lines count from
    // 1.
    auto malformed = [&](std::size_t line, const char* why) {
        accounts.clear();
        problem = m_path + ":" + std::to_string(line) + ": " + why;
        return Status::Malformed;
    };
    std::set<std::string, std::less<>> names;
    std::size_t lineNumber = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return malformed(lineNumber + 1, "the last line has no line end");
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++lineNumber;
        // Only kVersionLine is accepted; the same prefix with another version is NewerVersion,
        // anything else is not this format.
        if (lineNumber == 1) {
            constexpr std::string_view kPrefix = "kx_faq_server operators ";
            if (line == kVersionLine)
                continue;
            if (line.substr(0, kPrefix.size()) == kPrefix) {
                problem = m_path + ": version " + std::string(line.substr(kPrefix.size())) + " is not known here";
                return Status::NewerVersion;
            }
            return malformed(1, "not an operators file");
        }
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return malformed(lineNumber, "no tab between name and hash");
        const std::string_view name = line.substr(0, tab);
        // The hash is everything after the first tab, so any later tab is part of the string
        // IsPasswordHash checks.
        const std::string_view hash = line.substr(tab + 1);
        if (!IsValidName(name))
            return malformed(lineNumber, "not a valid operator name");
        if (!IsPasswordHash(hash))
            return malformed(lineNumber, "not an argon2id hash");
        if (!names.emplace(name).second)
            return malformed(lineNumber, "the name is listed twice");
        if (accounts.size() == kMaxOperators)
            return malformed(lineNumber, "too many operators");
        accounts.push_back({std::string(name), std::string(hash)});
    }
    if (lineNumber == 0 && !text.empty())
        return malformed(1, "not an operators file");
    // An empty text skips the loop and reads as no operators, like a missing file.
    return Status::Ok;
}

bool COperatorFile::Write(const std::vector<OperatorAccount>& accounts, std::string& problem) const
{
    problem.clear();
    // Checked here and again just before the rename, since the path can become a link while the
    // temporary is written.
    if (IsLink(m_path)) {
        problem = m_path + ": is a symbolic link";
        return false;
    }
    std::string text = std::string(kVersionLine) + "\n";
    for (const OperatorAccount& account : accounts)
        text += account.name + "\t" + account.hash + "\n";

    // A fresh file beside the old one, renamed over it: a reader never sees half a list.
    std::string temporary = m_path + ".XXXXXX";
    // mkostemp fills in the XXXXXX with a unique name and creates the file exclusively, in the
    // same folder as the target.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = m_path + ": " + SystemText(errno);
        return false;
    }
    // Mode 0600 is set before a hash is written, and fsync puts the bytes on disk before the
    // rename can expose them.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    // Saved before close can overwrite errno: when the chain above fails it holds that call's
    // error.
    const int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok && IsLink(m_path)) {
        problem = m_path + ": is a symbolic link";
        unlink(temporary.c_str());
        return false;
    }
    if (!ok || rename(temporary.c_str(), m_path.c_str()) != 0) {
        problem = m_path + ": " + SystemText(ok ? errno : error);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself survives a power cut once the folder is on disk.
    const std::string folder = m_path.substr(0, m_path.rfind('/') + 1);
    const int dirFd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

} // namespace kx
