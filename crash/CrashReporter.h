#pragma once

#include <string>
#include <string_view>

namespace kx {

// Reports faults of any thread: on SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP or SIGABRT it appends a
// report (exception code and name, fault address with module, ELF section and offset, registers,
// frame-pointer call stack) as UTF-16LE to the report file, has the operator told by a separate
// notice process (this executable started again, see HandleCrashNotice) while the faulting thread
// waits, and then lets the signal end the process with its default action.
//
// One instance exists per executable that links kx_crash; it is constructed during static
// initialisation, before any other static object of the program, and its handlers stay installed
// until static destruction. The handlers run on an alternate signal stack. That stack is per
// thread: the main thread gets one at start-up, other threads must call PrepareThread(); a stack
// overflow on a thread without one kills the process without a report.
class CCrashReporter {
public:
    // Static initialisation only: installs the handlers with the provisional path (see
    // ProvisionalReportPath) and an empty version text.
    CCrashReporter();
    // Static destruction only: puts back the actions found at installation.
    ~CCrashReporter();
    CCrashReporter(const CCrashReporter&) = delete;
    CCrashReporter& operator=(const CCrashReporter&) = delete;

    // UTF-8 path of the report file; false (path unchanged) when empty or longer than PATH_MAX - 1
    // bytes. A symbolic link at that path is never followed: no report is written then. Any thread.
    static bool SetReportPath(std::string_view utf8Path);
    // UTF-8 text written after "//Version:" (cut to 1023 bytes at a character boundary). Any thread.
    static void SetVersionText(std::string_view utf8Text);
    // The current report path. Any thread.
    static std::string ReportPath();
    // Gives the calling thread an alternate signal stack (freed when the thread ends) unless it has
    // one; false if none could be set. Call first thing in every thread whose stack overflow should
    // be reported. Any thread.
    static bool PrepareThread();
    // No notice process is started after a report (the notice process itself calls this). Any thread.
    static void SuppressNotice();
};

} // namespace kx
