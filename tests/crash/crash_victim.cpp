// A program that faults on purpose, for the crash reporter's tests. It links kx_crash like the
// station does and starts the same way: notice mode first, then the report path and version.
//
//   crash_victim <fault> [--before-start] [--report-path PATH]
//
// <fault>: null-write, divide-by-zero, stack-overflow, thread-stack-overflow, abort, bad-frame.
// --before-start faults before the report path is set (the provisional .RPT path is used).
// --report-path replaces error_log.txt beside the executable.

#include "crash/CrashNotice.h"
#include "crash/CrashReporter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

void PrintNotice(const char* text)
{
    std::printf("%s\n", text);
}

// The faults are wanted: keep the sanitizers from turning them into reports of their own.
#define KX_FAULTS_ON_PURPOSE __attribute__((noinline, no_sanitize("address", "undefined")))

KX_FAULTS_ON_PURPOSE void WriteThroughNull()
{
    volatile int* volatile target = nullptr;
    *target = 1;
}

KX_FAULTS_ON_PURPOSE int DivideByZero()
{
    volatile int dividend = 7;
    volatile int divisor = 0;
    return dividend / divisor;
}

volatile unsigned long g_depthLimit = ULONG_MAX;

KX_FAULTS_ON_PURPOSE unsigned long Recurse(unsigned long depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    unsigned long below = depth < g_depthLimit ? Recurse(depth + 1) : 0;
    return below + static_cast<unsigned long>(frame[0]); // keeps the call from becoming a jump
}

void* OverflowOnThread(void*)
{
    if (!kx::CCrashReporter::PrepareThread())
        std::abort();
    Recurse(0);
    return nullptr;
}

KX_FAULTS_ON_PURPOSE void OverflowThreadStack()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, OverflowOnThread, nullptr) == 0)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// A frame pointer that points nowhere: the call stack must end after its first line.
KX_FAULTS_ON_PURPOSE void FaultWithBadFrame()
{
    asm volatile("movq $0x10, %%rbp\n\tmovl $1, 0(%%rbp)" ::: "memory");
}

std::string BesideExecutable(const char* name)
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir(path, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

} // namespace

int main(int argc, char** argv)
{
    if (kx::HandleCrashNotice(argc, argv, PrintNotice))
        return 0;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <fault> [--before-start] [--report-path PATH]\n", argv[0]);
        return 2;
    }
    bool beforeStart = false;
    std::string reportPath = BesideExecutable("error_log.txt");
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--before-start") == 0)
            beforeStart = true;
        else if (std::strcmp(argv[i], "--report-path") == 0 && i + 1 < argc)
            reportPath = argv[++i];
    }
    if (!beforeStart) {
        kx::CCrashReporter::SetReportPath(reportPath);
        kx::CCrashReporter::SetVersionText(" v24.0");
    }

    const std::string fault = argv[1];
    if (fault == "null-write") {
        WriteThroughNull();
    } else if (fault == "divide-by-zero") {
        std::printf("%d\n", DivideByZero());
    } else if (fault == "stack-overflow") {
        // A small stack keeps the report short; the kernel checks the limit as the stack grows.
        rlimit limit {1024 * 1024, 1024 * 1024};
        setrlimit(RLIMIT_STACK, &limit);
        std::printf("%lu\n", Recurse(0));
    } else if (fault == "thread-stack-overflow") {
        OverflowThreadStack();
    } else if (fault == "abort") {
        std::abort();
    } else if (fault == "bad-frame") {
        FaultWithBadFrame();
    }
    std::fprintf(stderr, "no fault happened for '%s'\n", fault.c_str());
    return 3;
}
