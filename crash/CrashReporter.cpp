#include "crash/CrashReporter.h"

#include "crash/CrashNotice.h"
#include "crash/ModuleLocator.h"
#include "crash/ReportPath.h"
#include "crash/ReportWriter.h"
#include "platform/ThreadSignalStack.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

namespace kx {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kVersionBytes = 1024;
// A fault this close to the stack pointer is the stack running into its guard.
constexpr uint64_t kStackOverflowReach = 64 * 1024;
// Signals without an exception code of their own get 0xE0000000 + the signal number
// (the customer range of exception codes), named by the signal's description.
constexpr uint32_t kSignalCodeBase = 0xE0000000;

struct sigaction g_previous[kSignalCount];
bool g_installed = false;

// Setters fill the idle copy and then publish it, so a handler never reads a half-written text.
std::mutex g_setterLock;
char g_paths[2][PATH_MAX];
std::atomic<int> g_pathIndex {0};
char g_versions[2][kVersionBytes];
std::atomic<int> g_versionIndex {0};

char g_executable[PATH_MAX];
std::atomic<bool> g_noticeSuppressed {false};
// The thread writing a report; a fault elsewhere waits for that report to end the process.
std::atomic<pid_t> g_reportingThread {0};

alignas(16) char g_mainAltStack[kAltStackBytes];
CReportWriter g_writer;
CModuleLocator g_locator;
int g_probe[2] = {-1, -1};

struct ExceptionName {
    uint32_t code;
    const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

void CopyText(char* out, size_t capacity, std::string_view text)
{
    size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    // Never cut a UTF-8 sequence in two.
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    memcpy(out, text.data(), length);
    out[length] = '\0';
}

uint32_t ExceptionCode(int sig, const siginfo_t* info, const ucontext_t* context)
{
    switch (sig) {
    case SIGSEGV: {
        auto address = reinterpret_cast<uint64_t>(info->si_addr);
        auto sp = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
        uint64_t distance = address > sp ? address - sp : sp - address;
        // Only a fault the kernel raised has a fault address; a sent SIGSEGV carries the sender's ids there.
        return info->si_code > 0 && distance <= kStackOverflowReach ? 0xC00000FD : 0xC0000005;
    }
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV:
            return 0xC0000094;
        case FPE_INTOVF:
            return 0xC0000095;
        case FPE_FLTDIV:
            return 0xC000008E;
        case FPE_FLTOVF:
            return 0xC0000091;
        case FPE_FLTUND:
            return 0xC0000093;
        case FPE_FLTRES:
            return 0xC000008F;
        case FPE_FLTINV:
            return 0xC0000090;
        case FPE_FLTSUB:
            return 0xC000008C;
        default:
            return kSignalCodeBase + SIGFPE;
        }
    case SIGILL:
        return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGBUS:
        return info->si_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGTRAP:
        return info->si_code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default:
        return kSignalCodeBase + static_cast<uint32_t>(sig);
    }
}

const char* ExceptionNameOf(uint32_t code, int sig)
{
    for (const ExceptionName& entry : kExceptionNames)
        if (entry.code == code)
            return entry.name;
    // sigdescr_np reads a constant table: unlike strsignal it neither allocates nor looks at the locale.
    const char* description = sigdescr_np(sig);
    return description ? description : "";
}

// Reads memory that may not be mapped without faulting: the kernel copies it through a pipe and
// answers EFAULT for a bad address. Raw system calls keep sanitizer interceptors out of it.
bool ProbeRead(uint64_t address, void* out, size_t size)
{
    if (g_probe[0] >= 0) {
        long written = syscall(SYS_write, g_probe[1], reinterpret_cast<const void*>(address), size);
        if (written != static_cast<long>(size)) {
            char drain[64];
            while (written > 0 && syscall(SYS_read, g_probe[0], drain, sizeof drain) > 0) { }
            return false;
        }
        return syscall(SYS_read, g_probe[0], out, size) == static_cast<long>(size);
    }
    // No descriptor left for a pipe: ask the kernel to copy from our own address space instead.
    iovec local {out, size};
    iovec remote {reinterpret_cast<void*>(address), size};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == static_cast<long>(size);
}

uint16_t SegmentRegister(int which)
{
    uint16_t value = 0;
    switch (which) {
    case 0:
        asm volatile("mov %%ds, %0" : "=r"(value));
        break;
    case 1:
        asm volatile("mov %%es, %0" : "=r"(value));
        break;
    case 2:
        asm volatile("mov %%fs, %0" : "=r"(value));
        break;
    default:
        asm volatile("mov %%gs, %0" : "=r"(value));
        break;
    }
    return value;
}

void WriteLocation(const ModuleLocation& where, int sectionDigits)
{
    g_writer.Hex(where.section, sectionDigits);
    g_writer.Text(":");
    g_writer.Hex(where.offset, 16);
    g_writer.Text(" ");
    g_writer.Utf8(where.path);
    g_writer.Text("\n");
}

void WalkStack(uint64_t pc, uint64_t frame)
{
    g_writer.Text("\nCall stack:\n");
    g_writer.Text("Address   Frame     Logical addr  Module\n");
    // Every step must rise strictly through readable memory, so the walk always ends.
    for (;;) {
        ModuleLocation where;
        g_locator.Locate(pc, where);
        g_writer.Hex(pc, 16);
        g_writer.Text("  ");
        g_writer.Hex(frame, 16);
        g_writer.Text("  ");
        WriteLocation(where, 4);

        uint64_t words[2];
        if (!ProbeRead(frame, words, sizeof words))
            break;
        uint64_t next = words[0];
        uint64_t probe[2];
        if (next % sizeof(uint64_t) != 0 || next <= frame || !ProbeRead(next, probe, sizeof probe))
            break;
        pc = words[1];
        frame = next;
    }
}

// The register a signal frame saved.
uint64_t Register(const ucontext_t* context, int index)
{
    return static_cast<uint64_t>(context->uc_mcontext.gregs[index]);
}

// The version and the exception.
void WriteException(int sig, const siginfo_t* info, const ucontext_t* context)
{
    const uint32_t code = ExceptionCode(sig, info, context);
    g_writer.Text("//Version:");
    g_writer.Utf8(g_versions[g_versionIndex.load(std::memory_order_acquire)]);
    g_writer.Text("===================================================\n");
    g_writer.Text("Exception code: ");
    g_writer.Hex(code, 8);
    g_writer.Text(" ");
    g_writer.Utf8(ExceptionNameOf(code, sig));
    g_writer.Text("\n");
}

// Where it happened: the instruction's module, section and offset (the module map loaded first).
void WriteFaultAddress(const ucontext_t* context)
{
    ModuleLocation where;
    g_locator.Locate(Register(context, REG_RIP), where);
    g_writer.Text("Fault address:  ");
    g_writer.Hex(Register(context, REG_RIP), 16);
    g_writer.Text(" ");
    WriteLocation(where, 2);
}

void WriteRegisters(const ucontext_t* context)
{
    auto reg = [context](int index) { return Register(context, index); };
    const uint64_t csgsfs = reg(REG_CSGSFS);
    static constexpr struct {
        const char* label;
        int index;
    } kGeneral[] = {{"RAX:", REG_RAX}, {"RBX:", REG_RBX}, {"RCX:", REG_RCX}, {"RDX:", REG_RDX}, {"RSI:", REG_RSI},
        {"RDI:", REG_RDI}};
    g_writer.Text("\nRegisters:\n");
    for (const auto& r : kGeneral) {
        g_writer.Text(r.label);
        g_writer.Hex(reg(r.index), 16);
        g_writer.Text("\n");
    }
    // The signal frame keeps CS and SS; DS, ES, FS and GS are the same for every thread of the process.
    g_writer.Text("CS:RIP:");
    g_writer.Hex(csgsfs & 0xFFFF, 4);
    g_writer.Text(":");
    g_writer.Hex(reg(REG_RIP), 16);
    g_writer.Text("\nSS:RSP:");
    g_writer.Hex((csgsfs >> 48) & 0xFFFF, 4);
    g_writer.Text(":");
    g_writer.Hex(reg(REG_RSP), 16);
    g_writer.Text("  RBP:");
    g_writer.Hex(reg(REG_RBP), 16);
    g_writer.Text("\n");
    static constexpr const char* kSegments[] = {"DS:", "  ES:", "  FS:", "  GS:"};
    for (int i = 0; i < 4; ++i) {
        g_writer.Text(kSegments[i]);
        g_writer.Hex(SegmentRegister(i), 4);
    }
    g_writer.Text("\nFlags:");
    g_writer.Hex(reg(REG_EFL), 8);
    g_writer.Text("\n");
}

void WriteReport(int fd, int sig, const siginfo_t* info, const ucontext_t* context)
{
    g_writer.Begin(fd);
    WriteException(sig, info, context);
    if (pipe2(g_probe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_probe[0] = g_probe[1] = -1;
    g_locator.LoadMaps();
    WriteFaultAddress(context);
    WriteRegisters(context);
    WalkStack(Register(context, REG_RIP), Register(context, REG_RBP));
    g_writer.Text("\n");
    g_writer.Flush();

    if (g_probe[0] >= 0) {
        close(g_probe[0]);
        close(g_probe[1]);
        g_probe[0] = g_probe[1] = -1;
    }
}

void AppendReport(int sig, const siginfo_t* info, const ucontext_t* context)
{
    const char* path = g_paths[g_pathIndex.load(std::memory_order_acquire)];
    int fd;
    // Never through a link: a station run as root would append to any file the link names, and a
    // dangling one would create its target outside the station's folder.
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return; // no report, but the operator is still told
    WriteReport(fd, sig, info, context);
    fdatasync(fd);
    close(fd);
}

// Starts this executable in notice mode and waits until the operator has closed the notice.
void ShowNotice()
{
    if (g_noticeSuppressed.load() || g_executable[0] == '\0')
        return;
    char* argv[] = {g_executable, const_cast<char*>(kCrashNoticeOption), const_cast<char*>(kCrashNoticeText), nullptr};
    // A raw fork: glibc's fork runs at-fork handlers, which are not safe in a signal handler.
    long child = syscall(SYS_fork);
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(uint64_t));
        // The notice process needs none of the faulting process's sockets and files.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        syscall(SYS_execve, "/proc/self/exe", argv, environ);
        syscall(SYS_exit_group, 127);
    }
    if (child < 0)
        return;
    int status;
    while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) { }
}

[[noreturn]] void EndWithSignal(int sig)
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    // Not reached for the handled signals, whose default action ends the process.
    _exit(128 + sig);
}

void OnSignal(int sig, siginfo_t* info, void* context)
{
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t owner = 0;
    if (!g_reportingThread.compare_exchange_strong(owner, self)) {
        if (owner == self)
            EndWithSignal(sig); // a fault while reporting: give the report up rather than loop
        // Another thread is reporting and will end the process; one report is enough.
        for (;;)
            pause();
    }
    AppendReport(sig, info, static_cast<const ucontext_t*>(context));
    ShowNotice();
    EndWithSignal(sig);
}

} // namespace

CCrashReporter::CCrashReporter()
{
    ssize_t n = readlink("/proc/self/exe", g_executable, sizeof g_executable - 1);
    g_executable[n > 0 ? n : 0] = '\0';
    // A path that does not fit is left empty rather than cut to some other file's name.
    std::string provisional = ProvisionalReportPath(g_executable);
    if (n > 0 && provisional.size() < sizeof g_paths[0])
        CopyText(g_paths[0], sizeof g_paths[0], provisional);
    g_versions[0][0] = '\0';

    InstallSignalStack(g_mainAltStack, sizeof g_mainAltStack);
    struct sigaction action { };
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
    g_installed = true;
}

CCrashReporter::~CCrashReporter()
{
    if (!g_installed)
        return;
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
}

bool CCrashReporter::SetReportPath(std::string_view utf8Path)
{
    if (utf8Path.empty() || utf8Path.size() >= PATH_MAX || utf8Path.find('\0') != std::string_view::npos)
        return false;
    std::lock_guard lock(g_setterLock);
    int idle = 1 - g_pathIndex.load();
    CopyText(g_paths[idle], sizeof g_paths[idle], utf8Path);
    g_pathIndex.store(idle, std::memory_order_release);
    return true;
}

void CCrashReporter::SetVersionText(std::string_view utf8Text)
{
    std::lock_guard lock(g_setterLock);
    int idle = 1 - g_versionIndex.load();
    CopyText(g_versions[idle], sizeof g_versions[idle], utf8Text.substr(0, utf8Text.find('\0')));
    g_versionIndex.store(idle, std::memory_order_release);
}

std::string CCrashReporter::ReportPath()
{
    std::lock_guard lock(g_setterLock);
    return g_paths[g_pathIndex.load()];
}

bool CCrashReporter::PrepareThread()
{
    return PrepareThreadSignalStack();
}

void CCrashReporter::SuppressNotice()
{
    g_noticeSuppressed.store(true);
}

// Constructed before the program's other static objects, so that it also reports their faults.
CCrashReporter g_crashReporter __attribute__((init_priority(101)));

} // namespace kx
