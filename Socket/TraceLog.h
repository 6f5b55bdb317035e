#pragma once

#include <cstdarg>
#include <ctime>
#include <string>

namespace kx {

// Settings of the engine's trace file: one file per local day, "<dir><base>YYYYMMDD.<ext>".
// Accepted paths: a drive path "c:\\dir\name.ext" (backslash doubled after the colon), a network
// path "\\server\share\dir\name.ext", and an absolute POSIX path "/dir/name.ext". The Windows forms
// are written below a local root directory (default: the executable's directory), one folder per
// path component: "c:\\test\t.log" -> "<root>/c/test/t<date>.log".
// Thread contract: SetLogPath/SetWindowsRoot before the engine starts; everything else any thread.
class CTraceLog {
public:
    enum PathKind { kNotSet = -1, kDrivePath = 1, kNetworkPath = 2, kPosixPath = 3 };
    static constexpr std::size_t kDirectorySize = 512;
    static constexpr std::size_t kBaseNameSize = 256;
    static constexpr std::size_t kExtensionSize = 32;
    static constexpr std::size_t kBufferSize = 204800;

    CTraceLog();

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
    // Appends one whole trace line stamped with `when`. 1 written (or trace off), -1 failed.
    int WriteLine(const std::tm& when, const char* sourceFile, int line, const char* message) const;
    // The line of one engine message that came at `when`: WriteLine with the local time of `when`.
    int WriteMessage(std::time_t when, const char* sourceFile, int line, const char* message) const;

private:
    char m_directory[kDirectorySize];
    char m_baseName[kBaseNameSize];
    char m_extension[kExtensionSize];
    int m_pathKind;
    std::string m_windowsRoot;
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
