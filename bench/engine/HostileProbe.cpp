// kx_engine_probe: what hostile or unlucky clients cost the engine, as figures.
//   kx_engine_probe zero-length [N]    N connections (default 20000) each send a zero length; prints the
//                                      bytes they add to the trace file
//   kx_engine_probe accept-limit [S]   the server runs out of descriptors while 64 clients wait; prints the
//                                      server's CPU time over S seconds (default 3) and its trace lines
//   kx_engine_probe big-length [N]     two clients announce a body of about 51 MB and send 10 bytes of
//                                      it; prints how soon the server closed them, then whether N clients
//                                      (default 20) each asking with a 433 KB body are all still served
//   kx_engine_probe station ATTACK MOCK [LIMIT_MB]
//                                      an attack of slow, greedy or broken peers on kx_faq_mock (the
//                                      executable MOCK, started here) while well-behaved clients ask:
//                                      slow-bodies, answered-kept-open, memory and memory-small (15
//                                      and 2 MiB questions, --memory-limit-mb LIMIT_MB, default 1024),
//                                      silent-capacity, second-message
// Only 127.0.0.1 is used.
#include "Socket/EngineRead.h"
#include "Socket/IOCPNet.h"
#include "Socket/TraceLog.h"
#include "StationAttacks.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackSocket.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kx;

namespace {

using Clock = std::chrono::steady_clock;

// A fresh directory for one run's trace, removed at the end.
class CProbeDir {
public:
    CProbeDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kx_probe_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~CProbeDir()
    {
        std::error_code ignored;
        if (const char* show = std::getenv("KX_PROBE_SHOW_TRACE"); show && *show == '1')
            ShowTrace();
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    CProbeDir(const CProbeDir&) = delete;
    CProbeDir& operator=(const CProbeDir&) = delete;

    bool Ok() const { return !m_path.empty(); }
    std::string TracePath() const { return m_path + "/trace/test.log"; }

    // Bytes and lines of every file below the directory.
    void Measure(std::uintmax_t& bytes, long& lines) const
    {
        bytes = 0;
        lines = 0;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_path, ec)) {
            if (!entry.is_regular_file())
                continue;
            bytes += entry.file_size();
            std::ifstream in(entry.path(), std::ios::binary);
            std::string line;
            while (std::getline(in, line))
                ++lines;
        }
    }

private:
    // The first lines of every trace file, to stderr.
    void ShowTrace() const
    {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_path, ec)) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string line;
            for (int i = 0; i < 20 && std::getline(in, line); ++i)
                std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    std::string m_path;
};

// The relay's receive loop in short: take every event, give every message back.
class CProbeReader {
public:
    explicit CProbeReader(CIOCPNet& net)
        : m_thread([this, &net] {
            while (!m_stop.load()) {
                EngineRead read;
                const int r = read.From(net, 100);
                if (r == CIOCPNet::kReadFailed)
                    break;
                if (r == CIOCPNet::kReadMessage) {
                    m_messages.fetch_add(1);
                    net.ReleaseRead(read.item);
                } else if (r == CIOCPNet::kReadConnectionLost)
                    m_losses.fetch_add(1);
            }
        })
    {
    }
    ~CProbeReader()
    {
        m_stop.store(true);
        m_thread.join();
    }
    CProbeReader(const CProbeReader&) = delete;
    CProbeReader& operator=(const CProbeReader&) = delete;

    long Losses() const { return m_losses.load(); }
    long Messages() const { return m_messages.load(); }

private:
    std::atomic<bool> m_stop {false};
    std::atomic<long> m_losses {0};
    std::atomic<long> m_messages {0};
    std::thread m_thread;
};

// The engine serving on a free port of 127.0.0.1, its trace written to `tracePath`; shut down with the
// object, and the trace settings after it.
class CProbeEngine {
public:
    explicit CProbeEngine(const std::string& tracePath)
    {
        m_trace.SetLogPath(tracePath.c_str());
        m_net.Initialize(&m_trace);
        m_port = test::FreeLoopbackPort();
        if (m_port == 0 || m_net.CreateServer("127.0.0.1", m_port) != 1) {
            std::fprintf(stderr, "kx_engine_probe: the engine cannot serve\n");
            m_port = 0;
        }
    }
    ~CProbeEngine()
    {
        m_net.Shutdown();
        m_net.Uninitialize();
    }
    CProbeEngine(const CProbeEngine&) = delete;
    CProbeEngine& operator=(const CProbeEngine&) = delete;

    bool Serving() const { return m_port != 0; }
    CIOCPNet& Net() { return m_net; }
    std::uint16_t Port() const { return m_port; }

private:
    CTraceLog m_trace;
    CIOCPNet m_net;
    std::uint16_t m_port = 0;
};

int ZeroLength(long connections)
{
    CProbeDir dir;
    if (!dir.Ok())
        return 1;
    test::RaiseDescriptorLimit(8192);
    long done = 0;
    double seconds = 0;
    long losses = 0;
    {
        CProbeEngine engine(dir.TracePath());
        if (!engine.Serving())
            return 1;
        CIOCPNet& net = engine.Net();
        const std::uint16_t port = engine.Port();
        {
            CProbeReader reader(net);
            const Clock::time_point start = Clock::now();
            const std::uint8_t zero[4] = {0, 0, 0, 0};
            for (long i = 0; i < connections; ++i) {
                const int fd = test::ConnectLoopback(port, 5000);
                if (fd < 0)
                    continue;
                char byte;
                // The server closes the connection once its reader has taken the loss.
                if (test::SendAll(fd, zero, sizeof zero) && recv(fd, &byte, 1, 0) == 0)
                    ++done;
                close(fd);
            }
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
            while (reader.Losses() < done && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            losses = reader.Losses();
        }
    } // the engine and its trace settings end here: whatever they still hold is written
    std::uintmax_t bytes = 0;
    long lines = 0;
    dir.Measure(bytes, lines);
    std::printf("probe=zero_length connections=%ld closed_by_server=%ld losses_read=%ld seconds=%.2f trace_bytes=%ju "
                "trace_lines=%ld bytes_per_connection=%.2f\n",
        connections, done, losses, seconds, bytes, lines, done > 0 ? static_cast<double>(bytes) / done : 0.0);
    return done == connections ? 0 : 1;
}

// CPU time (user + system) of a process so far, in milliseconds; -1 when it cannot be read.
long CpuMs(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    const char* p = text.c_str() + close + 2;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<long>((utime + stime) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

// The server side of accept-limit, in the child: serves, then lowers its own soft descriptor limit
// to just above what it has open, so that accepts soon fail; runs until SIGTERM.
int AcceptLimitServer(int reportFd, const std::string& tracePath, std::uint16_t port)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    {
        CTraceLog trace;
        trace.SetLogPath(tracePath.c_str());
        CIOCPNet net;
        net.Initialize(&trace);
        if (net.CreateServer("127.0.0.1", port) != 1) {
            net.Shutdown();
            net.Uninitialize();
            return 1;
        }
        {
            CProbeReader reader(net);
            rlimit limit {};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(test::OpenDescriptorCount() + 8);
            setrlimit(RLIMIT_NOFILE, &limit);
            [[maybe_unused]] ssize_t n = write(reportFd, "r", 1);
            int signal = 0;
            sigwait(&signals, &signal);
        }
        net.Shutdown();
        net.Uninitialize();
    }
    return 0;
}

int AcceptLimit(double seconds)
{
    CProbeDir dir;
    if (!dir.Ok())
        return 1;
    const std::uint16_t port = test::FreeLoopbackPort();
    int report[2];
    if (port == 0 || pipe(report) != 0)
        return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        _exit(AcceptLimitServer(report[1], dir.TracePath(), port));
    }
    close(report[1]);
    pollfd ready {report[0], POLLIN, 0};
    char byte = 0;
    if (child < 0 || poll(&ready, 1, 20000) != 1 || read(report[0], &byte, 1) != 1) {
        std::fprintf(stderr, "kx_engine_probe: the server did not start\n");
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(report[0]);
        return 1;
    }
    close(report[0]);
    test::RaiseDescriptorLimit(4096);
    constexpr int kClients = 64;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = test::ConnectLoopback(port, 5000);
        if (fd >= 0)
            clients.push_back(fd);
    }
    const long before = CpuMs(child);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = CpuMs(child);
    for (int fd : clients)
        close(fd);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    std::uintmax_t bytes = 0;
    long lines = 0;
    dir.Measure(bytes, lines);
    std::printf("probe=accept_limit clients=%zu seconds=%g server_cpu_ms=%ld trace_lines=%ld trace_bytes=%ju "
                "server_exit=%d\n",
        clients.size(), seconds, before < 0 || after < 0 ? -1L : after - before, lines, bytes,
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

// A frame of `length` announced bytes of which only `sent` follow (all of them when equal).
std::vector<std::uint8_t> PartFrame(std::uint32_t length, std::uint32_t sent)
{
    std::vector<std::uint8_t> frame(4 + sent, 0x5a);
    for (std::size_t i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return frame;
}

// Milliseconds until the server ends the connection (end of stream or reset); -1 when it did not
// within `boundMs`.
long MsUntilClosed(int fd, int boundMs)
{
    const Clock::time_point start = Clock::now();
    pollfd p {fd, POLLIN, 0};
    char byte;
    while (Clock::now() - start < std::chrono::milliseconds(boundMs)) {
        if (poll(&p, 1, 50) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
            return static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    return -1;
}

int BigLength(int normalClients)
{
    CProbeDir dir;
    if (!dir.Ok())
        return 1;
    test::RaiseDescriptorLimit(8192);
    constexpr std::uint32_t kAnnounced = 51u * 1024 * 1024;
    constexpr std::uint32_t kPicture = 433u * 1024;
    long closedMs[2] = {-1, -1};
    int served = 0;
    long messages = 0;
    double seconds = 0;
    {
        CProbeEngine engine(dir.TracePath());
        if (!engine.Serving())
            return 1;
        CIOCPNet& net = engine.Net();
        const std::uint16_t port = engine.Port();
        {
            CProbeReader reader(net);
            const std::vector<std::uint8_t> hostile = PartFrame(kAnnounced, 10);
            int big[2];
            for (int& fd : big) {
                fd = test::ConnectLoopback(port, 5000);
                if (fd >= 0 && !test::SendAll(fd, hostile.data(), hostile.size())) {
                    close(fd);
                    fd = -1;
                }
            }
            for (int i = 0; i < 2; ++i)
                closedMs[i] = big[i] >= 0 ? MsUntilClosed(big[i], 10000) : -1;
            // The normal clients ask while the two are still connected on their side.
            const std::vector<std::uint8_t> picture = PartFrame(kPicture, kPicture);
            std::vector<int> clients;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < normalClients; ++i) {
                const int fd = test::ConnectLoopback(port, 5000);
                if (fd >= 0 && test::SendAll(fd, picture.data(), picture.size()))
                    clients.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
            const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
            while (reader.Messages() < static_cast<long>(clients.size()) && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            messages = reader.Messages();
            for (int fd : clients) {
                char byte;
                served += recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
                close(fd);
            }
            for (int fd : big)
                if (fd >= 0)
                    close(fd);
        }
    }
    std::uintmax_t bytes = 0;
    long lines = 0;
    dir.Measure(bytes, lines);
    std::printf("probe=big_length announced=%u sent=10 hostile_closed_after_ms=%ld,%ld normal_clients=%d "
                "normal_delivered=%ld normal_still_open=%d seconds=%.2f trace_lines=%ld\n",
        kAnnounced, closedMs[0], closedMs[1], normalClients, messages, served, seconds, lines);
    return closedMs[0] >= 0 && closedMs[1] >= 0 && messages == normalClients ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr,
        "usage: kx_engine_probe zero-length [N] | accept-limit [SECONDS] | big-length [N] |\n"
        "       station slow-bodies|answered-kept-open|memory|memory-small|silent-capacity|second-message "
        "MOCK [LIMIT_MB]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "zero-length") == 0) {
        const long n = argc >= 3 ? std::atol(argv[2]) : 20000;
        return n > 0 && n <= 1000000 ? ZeroLength(n) : Usage();
    }
    if (argc >= 2 && std::strcmp(argv[1], "accept-limit") == 0) {
        const double s = argc >= 3 ? std::atof(argv[2]) : 3.0;
        return s > 0 && s <= 600 ? AcceptLimit(s) : Usage();
    }
    if (argc >= 2 && std::strcmp(argv[1], "big-length") == 0) {
        const int n = argc >= 3 ? std::atoi(argv[2]) : 20;
        return n > 0 && n <= 2000 ? BigLength(n) : Usage();
    }
    if (argc >= 4 && std::strcmp(argv[1], "station") == 0) {
        const long limit = argc >= 5 ? std::atol(argv[4]) : 0;
        const int rc = limit >= 0 && limit <= 1048576
            ? bench::RunStationAttack(argv[2], argv[3], static_cast<unsigned>(limit))
            : 2;
        return rc == 2 ? Usage() : rc;
    }
    return Usage();
}
