// kx_faq_bench: request throughput and latency of the headless station against a minimal epoll server.
//   kx_faq_bench                         every setting, engine and baseline, a few seconds each
//   kx_faq_bench [--connections N] [--payload B] [--seconds S] [--warm-up S] [--baseline]
//                                        one setting (defaults 100, 20000, 3, 1), engine (or baseline)
//   kx_faq_bench --serve PORT            only the server side on 127.0.0.1:PORT until SIGTERM: the
//                                        station of kx_faq_mock --answer bench (engine, server run,
//                                        answer rules), answering "OK:bench" with the question's Id and Tag
// Each setting runs the server and the load as processes of their own (this executable again). The
// server's figures (CPU, context switches, minor page faults and allocations, each per request) are
// taken over the measured window only, after the load's warm-up.
#include "BenchServers.h"
#include "LoadGenerator.h"
#include "platform/ExePath.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackSocket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kx::bench;

namespace {

// One load shape: the number of concurrent connections and the payload bytes per request.
struct Setting {
    int connections;
    std::uint32_t payload;
};

// The full sweep: 1, 100, 1000 and 2000 connections, each with 20000- and 200000-byte payloads.
const Setting kSettings[] = {
    {1, 20000}, {100, 20000}, {1000, 20000}, {2000, 20000}, {1, 200000}, {100, 200000}, {1000, 200000}, {2000, 200000}};

// A copy of this executable re-run with pipes on its stdout and stdin.
struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its stdout
    int in = -1; // write end of its stdin
};

// Both pipes are O_CLOEXEC, so only the dup2 targets survive execv, because dup2 clears
// close-on-exec on the new descriptor. The parent closes the ends it does not use, so closing `in`
// gives the child end of input. A failed fork still returns the pipe ends, with a negative pid.
Child Spawn(const std::vector<std::string>& args)
{
    int fds[2];
    int input[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    if (pipe2(input, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    const std::string exe = kx::ExecutablePath();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(input[0], STDIN_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // _exit skips the parent's atexit handlers and stdio flushing in the failed child.
        _exit(127);
    }
    close(fds[1]);
    close(input[0]);
    return Child {pid, fds[0], input[1]};
}

// One line of the child's output, waiting at most timeoutMs; empty when none came.
std::string ReadLine(const Child& c, int timeoutMs)
{
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads one byte at a time, so nothing past the newline is consumed and the next call starts
    // at the next line. A time-out, end of file or error drops any partial line and returns empty.
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p {c.out, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char ch;
        if (read(c.out, &ch, 1) != 1)
            return {};
        if (ch == '\n')
            return line;
        line += ch;
    }
}

// Returns the decimal value after the first "key=", or -1 when the key is absent. The match can
// fall inside a longer key. Text that is not a number gives 0.
long Field(const std::string& line, const char* key)
{
    const std::string k = std::string(key) + "=";
    const std::size_t at = line.find(k);
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + k.size(), nullptr, 10);
}

// VmHWM is the process's peak resident set, in kB. Returns -1 when the file or the line is
// missing.
long PeakRssKb(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

// CPU time (ns, from schedstat) and context switches (voluntary + involuntary) of every thread of
// a process now, its minor page faults (all its threads, also those that ended) and its allocations
// (as the server reports them; -1 when it does not).
struct ProcessUse {
    long long cpuNs = 0;
    long long switches = 0;
    long long minorFaults = 0;
    long allocations = -1;
};

// Scans from the last ')' because the command name may itself contain spaces or brackets. It skips
// the state character and takes minflt as the seventh number. Returns 0 on any failure.
long long MinorFaults(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // After the command's closing bracket: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
    const char* at = std::strrchr(text, ')');
    long long fields[7] = {};
    if (!at
        || std::sscanf(at + 1, " %*c %lld %lld %lld %lld %lld %lld %lld", &fields[0], &fields[1], &fields[2],
               &fields[3], &fields[4], &fields[5], &fields[6])
            != 7)
        return 0;
    return fields[6];
}

// Asks the server for its allocation count by writing a newline to its stdin and reading one reply
// line, waiting at most 10 s. It then sums the first schedstat field and both context-switch
// counts over /proc/pid/task, so threads that ended between two samples drop out of these sums.
ProcessUse UseOf(const Child& server)
{
    const pid_t pid = server.pid;
    ProcessUse use;
    if (server.in >= 0 && write(server.in, "\n", 1) == 1)
        use.allocations = Field(ReadLine(server, 10000), "allocations");
    use.minorFaults = MinorFaults(pid);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d)
        return use;
    while (const dirent* e = readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + e->d_name;
        if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1)
                use.cpuNs += ns;
            std::fclose(f);
        }
        if (FILE* f = std::fopen((task + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                    use.switches += std::strtoll(line + 24, nullptr, 10);
                else if (std::strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0)
                    use.switches += std::strtoll(line + 27, nullptr, 10);
            std::fclose(f);
        }
    }
    closedir(d);
    return use;
}

// `ok` is set only when the load printed its result line. The per-request figures stay -1 when no
// request was counted.
struct RunResult {
    bool ok = false;
    LoadResult load;
    double rps = 0;
    long rssKb = -1;
    long allocations = -1; // over the measured window
    long allocationsSinceStart = -1; // from ready to the end, warm-up and tear-down of connections included
    double cpuUsPerRequest = -1; // server CPU over the measured window, per request counted
    double switchesPerRequest = -1;
    double minorFaultsPerRequest = -1;
    double allocationsPerRequest = -1;
};

// Starts the server, waits up to 20 s for "ready", then starts the load. The two samples are timed
// from this process, so they match the load's window only up to the load's start-up delay.
RunResult RunSetting(bool baseline, const Setting& s, double seconds, double warmUp)
{
    RunResult r;
    const std::uint16_t port = kx::test::FreeLoopbackPort();
    Child server = Spawn({baseline ? "--baseline-serve" : "--serve", std::to_string(port)});
    // On failure the server is killed and reaped, and `ok` stays false.
    if (ReadLine(server, 20000) != "ready") {
        std::fprintf(stderr, "kx_faq_bench: the %s server did not start\n", baseline ? "baseline" : "engine");
        if (server.pid > 0) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
        }
        return r;
    }
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
    char warmUpText[32];
    std::snprintf(warmUpText, sizeof warmUpText, "%g", warmUp);
    Child load = Spawn({"--load", std::to_string(port), std::to_string(s.connections), std::to_string(s.payload),
        secondsText, warmUpText});
    // The server's use over the window the load counts (after its warm-up).
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const ProcessUse before = UseOf(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ProcessUse after = UseOf(server);
    // Allows the whole window plus 60 s, which covers the load's warm-up and its drain of up to 10
    // s.
    const std::string line = ReadLine(load, static_cast<int>(seconds * 1000) + 60000);
    if (load.pid > 0)
        waitpid(load.pid, nullptr, 0);
    // Read before SIGTERM, because the /proc entry goes away once the server is reaped.
    r.rssKb = PeakRssKb(server.pid);
    close(server.in);
    kill(server.pid, SIGTERM);
    // The server's final line carries allocations since ready and answer_errors.
    const std::string end = ReadLine(server, 20000);
    waitpid(server.pid, nullptr, 0);
    close(server.out);
    close(load.out);
    close(load.in);
    if (line.empty())
        return r;
    r.ok = true;
    r.load.requests = Field(line, "requests");
    r.load.errors = Field(line, "errors");
    r.load.p50Us = Field(line, "p50_us");
    r.load.p99Us = Field(line, "p99_us");
    r.load.maxUs = Field(line, "max_us");
    // Divides by the requested seconds, the same window the load counts in.
    r.rps = static_cast<double>(r.load.requests) / seconds;
    if (before.allocations >= 0 && after.allocations >= 0)
        r.allocations = after.allocations - before.allocations;
    if (r.load.requests > 0) {
        const auto requests = static_cast<double>(r.load.requests);
        // For example, 3,000,000,000 ns of CPU over 30000 requests gives 100 µs per request.
        r.cpuUsPerRequest = static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / requests;
        r.switchesPerRequest = static_cast<double>(after.switches - before.switches) / requests;
        r.minorFaultsPerRequest = static_cast<double>(after.minorFaults - before.minorFaults) / requests;
        if (r.allocations >= 0)
            r.allocationsPerRequest = static_cast<double>(r.allocations) / requests;
    }
    r.allocationsSinceStart = Field(end, "allocations");
    // An absent field (-1) adds nothing.
    r.load.errors += std::max(0L, Field(end, "answer_errors"));
    return r;
}

// Figures that are unavailable print as -1.
void Print(bool baseline, const Setting& s, double seconds, const RunResult& r)
{
    std::printf("server=%s connections=%d payload=%u requests=%ld seconds=%g requests_per_s=%.0f p50_us=%ld p99_us=%ld "
                "max_us=%ld server_rss_kb=%ld errors=%ld cpu_us_per_req=%.1f switches_per_req=%.2f "
                "minor_faults_per_req=%.2f allocations_per_req=%.3f\n",
        baseline ? "baseline" : "engine", s.connections, s.payload, r.load.requests, seconds, r.rps, r.load.p50Us,
        r.load.p99Us, r.load.maxUs, r.rssKb, r.load.errors, r.cpuUsPerRequest, r.switchesPerRequest,
        r.minorFaultsPerRequest, r.allocationsPerRequest);
    std::printf(
        "  allocations_while_serving=%ld allocations_since_ready=%ld\n", r.allocations, r.allocationsSinceStart);
    std::fflush(stdout);
}

int Usage()
{
    std::fprintf(stderr,
        "usage: kx_faq_bench [--connections N] [--payload B] [--seconds S] [--warm-up S] [--baseline]\n"
        "       kx_faq_bench --serve PORT\n");
    return 2;
}

} // namespace

// The child modes are matched by their exact argc before any option parsing. --load prints the
// single line that RunSetting parses.
int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0)
        return RunEngineServer(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (argc == 3 && std::strcmp(argv[1], "--baseline-serve") == 0)
        return RunBaselineServer(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (argc == 7 && std::strcmp(argv[1], "--load") == 0) {
        const LoadResult r = RunLoad(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
            static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)), std::atof(argv[5]), std::atof(argv[6]));
        std::printf("requests=%ld errors=%ld p50_us=%ld p99_us=%ld max_us=%ld\n", r.requests, r.errors, r.p50Us,
            r.p99Us, r.maxUs);
        return 0;
    }

    // --baseline, --connections or --payload selects a single run. --seconds and --warm-up alone
    // keep the full sweep with those durations.
    Setting one {100, 20000};
    double seconds = 3;
    double warmUp = 1;
    bool single = false, baseline = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--baseline") {
            baseline = true;
            single = true;
        } else if (i + 1 < argc && a == "--connections") {
            one.connections = std::atoi(argv[++i]);
            single = true;
        } else if (i + 1 < argc && a == "--payload") {
            one.payload = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
            single = true;
        } else if (i + 1 < argc && a == "--seconds") {
            seconds = std::atof(argv[++i]);
        } else if (i + 1 < argc && a == "--warm-up") {
            warmUp = std::atof(argv[++i]);
        } else {
            return Usage();
        }
    }
    // The !(x > 0) form also rejects NaN from atof.
    if (one.connections < 1 || one.connections > 20000 || one.payload > 100u * 1024 * 1024 || !(seconds > 0)
        || !(warmUp >= 0))
        return Usage();
    kx::test::RaiseDescriptorLimit(8192);

    if (single) {
        const RunResult r = RunSetting(baseline, one, seconds, warmUp);
        Print(baseline, one, seconds, r);
        return r.ok ? 0 : 1;
    }
    bool allOk = true;
    // Runs the engine, then the baseline, for each setting. The ratio line needs positive baseline
    // figures so that no division is by zero.
    for (const Setting& s : kSettings) {
        const RunResult engine = RunSetting(false, s, seconds, warmUp);
        Print(false, s, seconds, engine);
        const RunResult base = RunSetting(true, s, seconds, warmUp);
        Print(true, s, seconds, base);
        allOk = allOk && engine.ok && base.ok;
        if (engine.ok && base.ok && base.rps > 0 && base.load.p99Us > 0 && base.cpuUsPerRequest > 0)
            std::printf("  engine/baseline: requests_per_s %.2f  p99 %.2f  cpu_per_req %.2f\n", engine.rps / base.rps,
                static_cast<double>(engine.load.p99Us) / static_cast<double>(base.load.p99Us),
                engine.cpuUsPerRequest / base.cpuUsPerRequest);
    }
    return allOk ? 0 : 1;
}
