#pragma once

#include "Socket/TraceRepeatFilter.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace kx {

// Settings of the engine's trace file: one file per local day, "<dir><base>YYYYMMDD.<ext>".
// Accepted paths: a drive path "c:\\dir\name.ext" (backslash doubled after the colon), a network
// path "\\server\share\dir\name.ext", and an absolute POSIX path "/dir/name.ext". The Windows forms
// are written below a local root directory (default: the executable's directory), one folder per
// path component: "c:\\test\t.log" -> "<root>/c/test/t<date>.log".
// Clients cannot grow the file without bound: engine messages pass a repeat filter (the same line
// within 10 seconds is counted and later written once as "<message> ... repeated N times", see
// CTraceRepeatFilter), and a day's file stops at kDayFileLimit bytes, ending with the line
// kFullNotice (written with the file and line of the message that did not fit).
// Thread contract: SetLogPath/SetWindowsRoot before the engine starts; everything else any thread.
class CTraceLog {
public:
    enum PathKind { kNotSet = -1, kDrivePath = 1, kNetworkPath = 2, kPosixPath = 3 };
    static constexpr std::size_t kDirectorySize = 512;
    static constexpr std::size_t kBaseNameSize = 256;
    static constexpr std::size_t kExtensionSize = 32;
    static constexpr std::size_t kBufferSize = 204800;
    static constexpr std::uint64_t kDayFileLimit = 10 * 1024 * 1024;
    // Room kept below the limit for the last line.
    static constexpr std::size_t kFullNoticeRoom = 1024;
    // The message of a day file's last line; "%llu" is the limit in bytes.
    static constexpr const char* kFullNotice
        = "The trace file reached its limit of %llu bytes. No more lines are written to it today.";

    CTraceLog();
    // Writes the summaries of repeats still counted.
    ~CTraceLog();
    CTraceLog(const CTraceLog&) = delete;
    CTraceLog& operator=(const CTraceLog&) = delete;

    // 1 when accepted, -1 otherwise. A path whose form is not recognised, or whose directory, base
    // name or extension does not fit its field, leaves the settings as they were.
    int SetLogPath(const char* fullPath);
    // Local folder that stands for the root of the Windows path forms.
    void SetWindowsRoot(const std::string& localDirectory);

    const char* Directory() const { return m_directory; }
    const char* BaseName() const { return m_baseName; }
    const char* Extension() const { return m_extension; }
    int Kind() const { return m_pathKind; }
    bool Enabled() const { return m_directory[0] != '\0' && m_baseName[0] != '\0'; }

    // Local directory the day files go to, ending in '/'; empty when the trace is off.
    std::string LocalDirectory() const;
    // Full local file name of the day of `when`; empty when the trace is off.
    std::string DayFileName(const std::tm& when) const;
    // Appends one whole trace line stamped with `when`, past the repeat filter. 1 written, left out
    // because the day's file is full, or trace off; -1 failed.
    int WriteLine(const std::tm& when, const char* sourceFile, int line, const char* message) const;
    // One engine message that came at `when`: through the repeat filter, then as WriteLine with the
    // local time of `when` (summaries that fell due are written first). Same results.
    int WriteMessage(std::time_t when, const char* sourceFile, int line, const char* message) const;
    // Writes the summaries whose window has closed; costs one atomic read when none is counted.
    void WriteDueRepeats() const;
    // Writes the summaries of every repeat counted so far.
    void Flush() const;

private:
    // m_writeLock held.
    int OpenDayFileLocked(const std::string& fileName) const;
    int AppendLocked(const std::tm& when, const char* sourceFile, int line, const char* message) const;
    int WriteSummariesLocked() const;

    char m_directory[kDirectorySize];
    char m_baseName[kBaseNameSize];
    char m_extension[kExtensionSize];
    int m_pathKind;
    std::string m_windowsRoot;

    // Writing state, shared by every thread that traces with these settings.
    mutable std::mutex m_writeLock;
    mutable CTraceRepeatFilter m_repeats; // guarded by m_writeLock
    mutable CTraceRepeatFilter::Due m_due; // guarded by m_writeLock
    mutable int m_fullDay = 0; // guarded by m_writeLock: YYYYMMDD of a day file known to be full
    // A descriptor kept open (on /dev/null) while the trace is on, given up to open the day file when
    // the process has no other free: the line that reports running out of descriptors gets out.
    mutable int m_reserveFd = -1; // guarded by m_writeLock
    mutable std::atomic<bool> m_counting {false}; // a repeat is counted and its summary not written
};

// Formats the message and appends it to today's trace file; a line longer than kBufferSize is cut
// and still ends in CR LF. 1 written or trace off (null or unset settings), -1 when writing failed.
// Any thread.
int WriteTrace(const CTraceLog* settings, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int WriteTraceV(const CTraceLog* settings, const char* sourceFile, int line, const char* format, std::va_list args);

} // namespace kx

// Trace with the reporting statement's own file and line.
#define KX_TRACE(settings, ...) ::kx::WriteTrace((settings), __FILE__, __LINE__, __VA_ARGS__)
