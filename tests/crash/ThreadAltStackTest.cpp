// A stack overflow is reported only on a thread that has an alternate signal stack for the handler.
// A child process starts the real server run (server, receive, forwarder and completion worker
// threads) and an alarm, then signals each of the station's threads (named "kx-...") with a handler installed like
// the crash reporter's (SA_ONSTACK) that records whether it ran on the alternate stack. Threads of
// the libraries underneath (SDL's audio thread) are not the station's and are left out.

#include "platform/media/Alarms.h"
#include "relay/QuestionInbox.h"
#include "relay/ServerRun.h"
#include "relay/SplitTarget.h"
#include "tests/support/LoopbackSocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(10); // bound of every wait for something that must happen

const std::set<std::string> kThreadKinds {"kx-worker", "kx-server", "kx-receive", "kx-forward", "kx-alarm"};

std::atomic<pid_t> g_asked {0};
std::atomic<int> g_where {0}; // 0 not yet, 1 alternate stack, 2 the thread's own stack

void RecordStack(int)
{
    stack_t current {};
    sigaltstack(nullptr, &current);
    if (static_cast<pid_t>(syscall(SYS_gettid)) == g_asked.load())
        g_where.store(current.ss_flags & SS_ONSTACK ? 1 : 2);
}

struct Task {
    pid_t tid;
    std::string name;
};

std::vector<Task> StationTasks()
{
    std::vector<Task> tasks;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("kx-", 0) == 0)
            tasks.push_back({static_cast<pid_t>(std::stol(entry.path().filename().string())), name});
    }
    return tasks;
}

template<typename Done> bool WaitUntil(Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs in the child: exits 0 when every station thread ran the handler on its alternate stack.
[[noreturn]] void ProbeStationThreads()
{
    struct sigaction action { };
    action.sa_handler = RecordStack;
    action.sa_flags = SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    setenv("SDL_AUDIODRIVER", "dummy", 0);

    kx::CQuestionInbox inbox(nullptr); // keeps what the run hands over; nobody takes it
    kx::CServerRun run(inbox); // never destroyed: the child ends with _exit
    kx::SplitSettings split; // splitting on starts the forwarder; nothing is ever sent to the target
    split.enabled = true;
    split.host = "127.0.0.1";
    split.port = kx::test::FreeLoopbackPort();
    run.SetSplit(split);
    if (run.Start("127.0.0.1", kx::test::FreeLoopbackPort()) != 1) {
        std::fprintf(stderr, "the server did not start\n");
        _exit(1);
    }
    kx::StartMachineAlarm(60); // outlives the probe; the process ends it

    // A thread starts with its creator's name until it names itself, so a library thread started by
    // an alarm (SDL's audio thread) is briefly a second "kx-alarm": list them when each thread of
    // which the station starts one is alone under its name.
    std::vector<Task> tasks;
    WaitUntil([&] {
        tasks = StationTasks();
        auto count = [&](const char* kind) {
            return std::count_if(tasks.begin(), tasks.end(), [kind](const Task& t) { return t.name == kind; });
        };
        return count("kx-worker") >= 1 && count("kx-server") == 1 && count("kx-receive") == 1
            && count("kx-forward") == 1 && count("kx-alarm") == 1;
    });
    int failures = 0;
    for (const std::string& kind : kThreadKinds) {
        bool seen = false;
        for (const Task& t : tasks)
            seen = seen || t.name == kind;
        if (!seen) {
            std::fprintf(stderr, "no thread named %s\n", kind.c_str());
            ++failures;
        }
    }
    for (const Task& t : tasks) {
        g_where.store(0);
        g_asked.store(t.tid);
        if (syscall(SYS_tgkill, getpid(), t.tid, SIGUSR1) != 0) {
            std::fprintf(stderr, "%s (%d) cannot be signalled\n", t.name.c_str(), t.tid);
            ++failures;
        } else if (!WaitUntil([] { return g_where.load() != 0; }) || g_where.load() != 1) {
            std::fprintf(stderr, "%s (%d) ran its handler on its own stack\n", t.name.c_str(), t.tid);
            ++failures;
        }
    }
    std::fprintf(stderr, failures ? "%d failures\n" : "every station thread has its alternate stack\n", failures);
    std::fflush(stderr);
    _exit(failures ? 1 : 0); // the threads end with the process, as they would at a crash
}

TEST(ThreadAltStackTest, EveryStationThreadRunsFaultHandlersOnItsAlternateStack)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer runs a sent signal's handler later, on the thread's own stack";
#endif
    EXPECT_EXIT(ProbeStationThreads(), ::testing::ExitedWithCode(0), "every station thread has its alternate stack");
}

} // namespace
