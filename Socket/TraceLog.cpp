/*
 * Writes the engine's trace lines into one file per local day. SetLogPath splits a drive, network
 * or POSIX path into directory, base name and extension, and LocalDirectory maps the Windows forms
 * to folders below a local root. WriteMessage sends each message through the repeat filter, writes
 * any summaries that fell due, then appends the line; every append goes through AppendLocked under
 * m_writeLock. AppendLocked opens the day file with O_APPEND and creates missing folders if
 * needed. When the next line would pass the size limit, it writes the full notice once and marks
 * the day as full. A spare descriptor is kept so that a failure from running out of descriptors
 * can still be written.
 */
#include "Socket/TraceLog.h"

#include "Socket/MemoryBlock.h"
#include "platform/ExePath.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

namespace {

// Makes every missing level of a local directory, one mkdir at a time, without changing directory.
bool MakeDirectoryChain(const std::string& directory)
{
    // An absolute path keeps its leading '/'; a relative one is built from its first component,
    // for example "a//b" makes "a" and then "a/b".
    std::string level = directory.compare(0, 1, "/") == 0 ? "/" : "";
    std::size_t pos = 0;
    while (pos < directory.size()) {
        std::size_t next = directory.find('/', pos);
        if (next == std::string::npos)
            next = directory.size();
        const std::string component = directory.substr(pos, next - pos);
        pos = next + 1;
        if (component.empty())
            continue;
        if (!level.empty() && level.back() != '/')
            level += '/';
        level += component;
        struct stat st { };
        // A level that exists but is not a directory ends the chain; EEXIST below also covers
        // another process creating the same level between the stat and the mkdir.
        if (stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Windows path components below the root (drive letter or server and share first), '/'-joined.
void AppendComponents(std::string& out, const char* text, std::size_t length)
{
    std::size_t pos = 0;
    while (pos < length) {
        std::size_t next = pos;
        // Both '\\' and ':' end a component and empty runs are dropped, so "c:\\test\" appends
        // "c/test/".
        while (next < length && text[next] != '\\' && text[next] != ':')
            ++next;
        if (next > pos) {
            out.append(text + pos, next - pos);
            out += '/';
        }
        pos = next + 1;
    }
}

} // namespace

CTraceLog::CTraceLog()
    : m_pathKind(kNotSet)
{
    // Empty directory and base name keep Enabled false until a path is accepted.
    m_directory[0] = '\0';
    m_baseName[0] = '\0';
    m_extension[0] = '\0';
}

CTraceLog::~CTraceLog()
{
    // Repeats still counted are written as summaries before the settings they need are destroyed.
    Flush();
    if (m_reserveFd >= 0)
        close(m_reserveFd);
}

void CTraceLog::SetWindowsRoot(const std::string& localDirectory)
{
    m_windowsRoot = localDirectory;
    // The day files move to another folder, so a full mark for the old file no longer applies.
    m_fullDay = 0;
}

int CTraceLog::SetLogPath(const char* fullPath)
{
    if (!fullPath || !*fullPath)
        return -1;
    const std::string path(fullPath);
    int kind;
    std::size_t rootEnd;
    // The drive form is recognised by a colon followed by two backslashes anywhere in the path;
    // the root ends after them.
    const std::size_t drive = path.find(":\\\\");
    if (drive != std::string::npos) {
        kind = kDrivePath;
        rootEnd = drive + 3;
    } else if (path.compare(0, 2, "\\\\") == 0) {
        kind = kNetworkPath;
        const std::size_t server = path.find('\\', 2);
        if (server == std::string::npos)
            return -1;
        const std::size_t share = path.find('\\', server + 1);
        if (share == std::string::npos)
            return -1;
        rootEnd = share + 1;
    } else if (path[0] == '/') {
        kind = kPosixPath;
        rootEnd = 1;
    } else {
        return -1;
    }
    // A path that is only a root has no file name.
    if (rootEnd >= path.size())
        return -1;
    const char separator = kind == kPosixPath ? '/' : '\\';
    const std::size_t lastSeparator = path.rfind(separator);
    // Example: in "c:\\test\t.log" the root ends at index 4 and the last backslash is at 8, so the
    // directory is "c:\\test\", the name "t.log", the base "t" and the extension "log".
    const std::size_t nameStart
        = (lastSeparator == std::string::npos || lastSeparator < rootEnd) ? rootEnd : lastSeparator + 1;
    const std::string directory = path.substr(0, nameStart);
    const std::string name = path.substr(nameStart);
    // The name is split at its first dot, so "a.b.log" gives base "a" and extension "b.log".
    const std::size_t dot = name.find('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // Truncating would send the trace to a different file than the one configured: refuse instead.
    if (directory.size() >= kDirectorySize || base.size() >= kBaseNameSize || extension.size() >= kExtensionSize)
        return -1;
    std::memcpy(m_directory, directory.c_str(), directory.size() + 1);
    std::memcpy(m_baseName, base.c_str(), base.size() + 1);
    std::memcpy(m_extension, extension.c_str(), extension.size() + 1);
    m_pathKind = kind;
    // The new path may name another file, so the full mark is cleared.
    m_fullDay = 0;
    // The spare descriptor is taken the first time the trace becomes enabled and is kept for later
    // paths.
    if (Enabled() && m_reserveFd < 0)
        m_reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return base.empty() ? -1 : 1;
}

std::string CTraceLog::LocalDirectory() const
{
    if (!Enabled())
        return {};
    // A POSIX directory already ends in '/', because it runs up to just past a separator or the
    // root.
    if (m_pathKind == kPosixPath)
        return m_directory;
    std::string local = m_windowsRoot.empty() ? ExecutableDir() : m_windowsRoot;
    if (local.empty() || local.back() != '/')
        local += '/';
    AppendComponents(local, m_directory, std::strlen(m_directory));
    return local;
}

std::string CTraceLog::DayFileName(const std::tm& when) const
{
    if (!Enabled())
        return {};
    char name[1024];
    const std::string directory = LocalDirectory();
    int written;
    if (m_extension[0] != '\0')
        written = std::snprintf(name, sizeof name, "%s%s%04d%02d%02d.%s", directory.c_str(), m_baseName,
            when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, m_extension);
    else
        written = std::snprintf(name, sizeof name, "%s%s%04d%02d%02d", directory.c_str(), m_baseName,
            when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
    // A name that does not fit the 1024-byte buffer gives an empty string, and that append fails.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof name)
        return {};
    return name;
}

namespace {

// Formats one trace line into `text` (kBufferSize bytes); an over-long line is cut but still ends as
// a line. Its length, or -1.
int FormatLine(char* text, const std::tm& when, const char* sourceFile, int line, const char* message)
{
    int length = std::snprintf(text, CTraceLog::kBufferSize,
        "File: %s, Line: %d, Msg: %s, Date: %04d/%02d/%02d, Time: %02d:%02d:%02d\r\n", sourceFile ? sourceFile : "",
        line, message ? message : "", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
        when.tm_sec);
    if (length < 0)
        return -1;
    // On truncation snprintf has filled kBufferSize - 1 characters; the last two are overwritten
    // with CR LF so the cut line still ends as a line.
    if (static_cast<std::size_t>(length) >= CTraceLog::kBufferSize) {
        length = static_cast<int>(CTraceLog::kBufferSize - 1);
        text[length - 2] = '\r';
        text[length - 1] = '\n';
    }
    return length;
}

// True when the last line of a file of `size` bytes is the full notice.
bool EndsWithFullNotice(int fd, off_t size)
{
    char tail[CTraceLog::kFullNoticeRoom + 1];
    // Only the last kFullNoticeRoom bytes are read, which is enough to hold a notice line written
    // in that room.
    const off_t from = std::max<off_t>(0, size - static_cast<off_t>(CTraceLog::kFullNoticeRoom));
    const ssize_t n = pread(fd, tail, static_cast<std::size_t>(size - from), from);
    if (n <= 0)
        return false;
    // The last line: after the line end before the final one.
    std::size_t end = static_cast<std::size_t>(n);
    // Trailing CR and LF are skipped first, so the line found is the final one and not an empty
    // line after it.
    while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == '\r'))
        --end;
    std::size_t begin = end;
    while (begin > 0 && tail[begin - 1] != '\n')
        --begin;
    const std::string last(tail + begin, end - begin);
    // Only the fixed start of kFullNotice is matched, so the file name, line number and time
    // written with it make no difference.
    return last.find("Msg: The trace file reached its limit of ") != std::string::npos;
}

std::int64_t SteadyMs()
{
    // A monotonic clock, so changes to the wall clock do not move the repeat windows.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int CTraceLog::WriteLine(const std::tm& when, const char* sourceFile, int line, const char* message) const
{
    // Tracing that is off returns before taking the lock.
    if (!Enabled())
        return 1;
    std::lock_guard guard(m_writeLock);
    return AppendLocked(when, sourceFile, line, message);
}

int CTraceLog::AppendLocked(const std::tm& when, const char* sourceFile, int line, const char* message) const
{
    // year * 10000 + month * 100 + day gives each calendar day its own key; the initial 0 matches
    // no day.
    const int day = (when.tm_year + 1900) * 10000 + (when.tm_mon + 1) * 100 + when.tm_mday;
    if (day == m_fullDay)
        return 1;
    CMemoryBlock lineBlock;
    // The 200 KiB line buffer comes from a CMemoryBlock instead of the stack.
    char* text = static_cast<char*>(lineBlock.Allocate(kBufferSize));
    if (!text)
        return -1;
    const int length = FormatLine(text, when, sourceFile, line, message);
    if (length < 0)
        return -1;
    const std::string fileName = DayFileName(when);
    if (fileName.empty())
        return -1;
    int fd = OpenDayFileLocked(fileName);
    // Out of descriptors: the spare is closed to make room for this open, and it is taken again
    // once the day file is closed.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && m_reserveFd >= 0) {
        close(m_reserveFd);
        m_reserveFd = -1;
        fd = OpenDayFileLocked(fileName);
    }
    if (fd < 0)
        return -1;
    struct stat st { };
    // Only regular files are held to the size limit; a device or pipe never counts as full.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Lines stop 1024 bytes below the limit, so the notice still fits. Example: with the file 10
    // bytes short of that room, a 20-byte line triggers the notice.
    const std::uint64_t room = kDayFileLimit - kFullNoticeRoom;
    bool ok = true;
    if (regular && static_cast<std::uint64_t>(st.st_size) + static_cast<std::uint64_t>(length) > room) {
        // Full: one last line says so (unless an earlier writer of this file wrote it), then nothing.
        if (!EndsWithFullNotice(fd, st.st_size)) {
            char notice[160];
            std::snprintf(notice, sizeof notice, kFullNotice, static_cast<unsigned long long>(kDayFileLimit));
            char last[kFullNoticeRoom];
            int n = std::snprintf(last, sizeof last,
                "File: %s, Line: %d, Msg: %s, Date: %04d/%02d/%02d, Time: %02d:%02d:%02d\r\n",
                sourceFile ? sourceFile : "", line, notice, when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                when.tm_hour, when.tm_min, when.tm_sec);
            if (n >= static_cast<int>(sizeof last)) {
                n = static_cast<int>(sizeof last - 1);
                last[n - 2] = '\r';
                last[n - 1] = '\n';
            }
            ok = n > 0 && write(fd, last, static_cast<std::size_t>(n)) == n;
        }
        // The day is marked full even when the notice could not be written, so later lines that
        // day return 1 without opening the file.
        m_fullDay = day;
    } else {
        // One write of the whole line: O_APPEND places it after every line already there.
        ok = write(fd, text, static_cast<std::size_t>(length)) == length;
    }
    const int closed = close(fd);
    if (m_reserveFd < 0)
        m_reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return ok && closed == 0 ? 1 : -1;
}

int CTraceLog::OpenDayFileLocked(const std::string& fileName) const
{
    int fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Only a missing folder leads to creating the chain and opening once more; other errors are
    // returned as they are.
    if (fd < 0 && errno == ENOENT) {
        if (!MakeDirectoryChain(LocalDirectory()))
            return -1;
        fd = open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    return fd;
}

int CTraceLog::WriteSummariesLocked() const
{
    int result = 1;
    for (int i = 0; i < m_due.count; ++i) {
        const CTraceRepeatFilter::Summary& s = m_due.items[i];
        char message[CTraceRepeatFilter::kMessageSize + 48];
        // Each summary goes through AppendLocked, stamped with the local time of the last repeat,
        // so the day split and the size limit also apply to it.
        std::snprintf(message, sizeof message, "%s ... repeated %u times", s.message, s.repeats);
        std::tm local {};
        localtime_r(&s.lastWhen, &local);
        if (AppendLocked(local, s.sourceFile, s.line, message) != 1)
            result = -1;
    }
    // Clearing the list after the loop means a summary that failed is not retried.
    m_due.count = 0;
    return result;
}

int CTraceLog::WriteMessage(std::time_t when, const char* sourceFile, int line, const char* message) const
{
    if (!Enabled())
        return 1;
    std::lock_guard guard(m_writeLock);
    // Offer reports whether the message is to be written now, and it may add summaries that fell
    // due to m_due.
    const bool write = m_repeats.Offer(sourceFile, line, message, SteadyMs(), when, m_due);
    // Summaries are written before the new line, so they come first in the file.
    int result = WriteSummariesLocked();
    if (write) {
        std::tm local {};
        localtime_r(&when, &local);
        result = AppendLocked(local, sourceFile, line, message) == 1 ? result : -1;
    }
    // Published for the lock-free check in WriteDueRepeats.
    m_counting.store(m_repeats.Counting());
    return result;
}

void CTraceLog::WriteDueRepeats() const
{
    // With nothing counted, the call costs one atomic read and takes no lock.
    if (!m_counting.load())
        return;
    std::lock_guard guard(m_writeLock);
    m_repeats.TakeDue(SteadyMs(), m_due);
    WriteSummariesLocked();
    m_counting.store(m_repeats.Counting());
}

void CTraceLog::Flush() const
{
    std::lock_guard guard(m_writeLock);
    // Every counted repeat is taken whether or not its window has closed, so nothing counted stays
    // unwritten.
    m_repeats.TakeAll(m_due);
    WriteSummariesLocked();
    m_counting.store(false);
}

int WriteTraceV(const CTraceLog* settings, const char* sourceFile, int line, const char* format, std::va_list args)
{
    if (!settings || !settings->Enabled())
        return 1;
    CMemoryBlock messageBlock;
    char* message = static_cast<char*>(messageBlock.Allocate(CTraceLog::kBufferSize));
    if (!message)
        return -1;
    // vsnprintf cuts the message at kBufferSize - 1 characters; a null format gives an empty
    // message.
    std::vsnprintf(message, CTraceLog::kBufferSize, format ? format : "", args);
    // The time is taken here, so each line carries the time of the call that made it.
    return settings->WriteMessage(std::time(nullptr), sourceFile, line, message);
}

int WriteTrace(const CTraceLog* settings, const char* sourceFile, int line, const char* format, ...)
{
    std::va_list args;
    // Every variadic call is passed on through WriteTraceV, with one va_start and one va_end
    // around it.
    va_start(args, format);
    const int result = WriteTraceV(settings, sourceFile, line, format, args);
    va_end(args);
    return result;
}

} // namespace kx
