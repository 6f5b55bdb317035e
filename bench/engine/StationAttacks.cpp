#include "StationAttacks.h"

#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackSocket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kx::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kOption = 1; // answered by the mock's --option rule
constexpr std::uint32_t kOther = 2; // answered by --answer only
constexpr std::uint32_t kHeader = 48;
constexpr std::uint32_t kAnswerFrame = 4 + 292;
constexpr int kClientTimeoutMs = 60000; // the client library's default
constexpr std::uint32_t kMiB = 1024 * 1024;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The first `sent` bytes of a request frame whose body is `length` bytes: the length, the 48-byte
// header (Id, tag "probe", type, payload length) and payload bytes.
std::vector<std::uint8_t> Request(std::uint32_t id, std::uint32_t type, std::uint32_t length, std::uint32_t sent)
{
    std::vector<std::uint8_t> frame(4 + std::max(sent, kHeader), 0x5A);
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            frame[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0, length);
    put(4, id);
    std::memset(frame.data() + 8, 0, 32);
    std::memcpy(frame.data() + 8, "probe", 5);
    put(40, type);
    put(44, length - kHeader);
    put(48, 0);
    frame.resize(4 + sent);
    return frame;
}

std::vector<std::uint8_t> Question(std::uint32_t id, std::uint32_t type, std::uint32_t length)
{
    return Request(id, type, length, length);
}

// kx_faq_mock on a free port of 127.0.0.1, its output discarded; stopped with SIGTERM at the end.
class CMockProcess {
public:
    CMockProcess(const std::string& path, std::vector<std::string> args)
    {
        m_port = test::FreeLoopbackPort();
        if (m_port == 0)
            return;
        args.insert(args.begin(), {path, "--listen", "127.0.0.1:" + std::to_string(m_port)});
        m_pid = fork();
        if (m_pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        // Ready once a connection succeeds (that connection is closed at once).
        const Clock::time_point start = Clock::now();
        while (m_pid > 0 && MsSince(start) < 10000 && !m_ready) {
            const int fd = test::ConnectLoopback(m_port, 1000);
            m_ready = fd >= 0;
            if (fd >= 0)
                close(fd);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~CMockProcess()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 200 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CMockProcess(const CMockProcess&) = delete;
    CMockProcess& operator=(const CMockProcess&) = delete;

    bool Ready() const { return m_ready; }
    std::uint16_t Port() const { return m_port; }
    // Resident memory in MB (10^6 bytes), -1 when it cannot be read.
    double RssMb() const
    {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::atof(line.c_str() + 6) * 1024 / 1e6;
        return -1;
    }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    bool m_ready = false;
};

// Receives a whole answer frame before the deadline; false on end, error or time-out.
bool ReadAnswer(int fd, Clock::time_point deadline)
{
    std::uint8_t answer[kAnswerFrame];
    std::uint32_t got = 0;
    while (got < kAnswerFrame) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        const ssize_t n = recv(fd, answer + got, kAnswerFrame - got, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        got += static_cast<std::uint32_t>(n);
    }
    return true;
}

// One well-behaved client: connects, asks and waits for its answer up to 60 s. Its wait in ms, -1
// when it got none; with `keep`, the connection is left open and handed over.
long Ask(std::uint16_t port, const std::vector<std::uint8_t>& frame, int* keep = nullptr)
{
    const Clock::time_point start = Clock::now();
    const int fd = test::ConnectLoopback(port, kClientTimeoutMs);
    if (fd < 0)
        return -1;
    const bool answered = test::SendAll(fd, frame.data(), frame.size())
        && ReadAnswer(fd, start + std::chrono::milliseconds(kClientTimeoutMs));
    if (keep && answered)
        *keep = fd;
    else
        close(fd);
    return answered ? MsSince(start) : -1;
}

// `count` clients asking 700-byte questions of `type` at once, each from its own thread.
std::vector<long> AskTogether(std::uint16_t port, int count, std::uint32_t type)
{
    std::vector<long> waits(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            waits[static_cast<std::size_t>(i)] = Ask(port, Question(static_cast<std::uint32_t>(i), type, 700));
        });
    for (std::thread& t : threads)
        t.join();
    return waits;
}

// "served=S/N wait_ms=min/median/max" of the clients that were answered.
std::string Served(const std::vector<long>& waits)
{
    std::vector<long> got;
    for (long w : waits)
        if (w >= 0)
            got.push_back(w);
    std::sort(got.begin(), got.end());
    char text[128];
    if (got.empty())
        std::snprintf(text, sizeof text, "served=0/%zu wait_ms=-", waits.size());
    else
        std::snprintf(text, sizeof text, "served=%zu/%zu wait_ms=%ld/%ld/%ld", got.size(), waits.size(), got.front(),
            got[got.size() / 2], got.back());
    return text;
}

bool AllServed(const std::vector<long>& waits)
{
    return std::none_of(waits.begin(), waits.end(), [](long w) { return w < 0; });
}

// True when the station has ended the connection (end of stream or reset) by now.
bool Closed(int fd)
{
    pollfd p {fd, POLLIN, 0};
    char bytes[512];
    return poll(&p, 1, 0) == 1 && recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0;
}

// Milliseconds from `start` until the station has closed every one of `fds`; -1 when it has not
// by `boundMs` after `start`.
long MsUntilAllClosed(const std::vector<int>& fds, Clock::time_point start, long boundMs)
{
    std::vector<bool> closed(fds.size(), false);
    while (MsSince(start) < boundMs) {
        for (std::size_t i = 0; i < fds.size(); ++i)
            closed[i] = closed[i] || Closed(fds[i]);
        if (std::all_of(closed.begin(), closed.end(), [](bool c) { return c; }))
            return MsSince(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

void CloseAll(std::vector<int>& fds)
{
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    fds.clear();
}

// 40 connections announce 15 MiB, send the header and then 1 byte every 5 s each (8 bytes/s in
// all), while 20 clients ask 700-byte questions; then the hostile ones are watched until the
// station has closed them (at most 75 s after they connected).
int SlowBodies(const std::string& mock)
{
    CMockProcess station(mock, {"--answer", "done"});
    if (!station.Ready())
        return 1;
    constexpr int kHostile = 40;
    std::vector<int> hostile;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kHostile; ++i) {
        const int fd = test::ConnectLoopback(station.Port(), 5000);
        const auto head = Request(static_cast<std::uint32_t>(i), kOther, 15 * kMiB, kHeader);
        if (fd >= 0 && test::SendAll(fd, head.data(), head.size()))
            hostile.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    std::atomic<bool> stop {false};
    std::thread dribble([&] {
        const std::uint8_t byte = 0x5A;
        for (std::size_t next = 0; !stop.load(); next = (next + 1) % hostile.size()) {
            send(hostile[next], &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(125));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<long> waits = AskTogether(station.Port(), 20, kOther);
    const long allClosedMs = MsUntilAllClosed(hostile, start, 75000);
    stop.store(true);
    dribble.join();
    std::printf("attack=slow_bodies hostile=%zu announced=15MiB dribble=8B/s clients=20 %s "
                "hostile_all_closed_after_ms=%ld\n",
        hostile.size(), Served(waits).c_str(), allClosedMs);
    CloseAll(hostile);
    return AllServed(waits) ? 0 : 1;
}

// 2000 clients ask, read their answer and keep the connection open; then 20 clients ask. The kept
// connections are watched until the station has closed them all (at most 30 s).
int AnsweredKeptOpen(const std::string& mock)
{
    CMockProcess station(mock, {"--option", "1"});
    if (!station.Ready())
        return 1;
    std::vector<int> kept;
    for (int i = 0; i < 2000; ++i) {
        int fd = -1;
        if (Ask(station.Port(), Question(static_cast<std::uint32_t>(i), kOption, 700), &fd) >= 0)
            kept.push_back(fd);
    }
    const Clock::time_point answered = Clock::now();
    const std::vector<long> waits = AskTogether(station.Port(), 20, kOption);
    const long allClosedMs = MsUntilAllClosed(kept, answered, 30000);
    std::printf("attack=answered_kept_open kept=%zu clients=20 %s kept_all_closed_after_ms=%ld\n", kept.size(),
        Served(waits).c_str(), allClosedMs);
    CloseAll(kept);
    return AllServed(waits) ? 0 : 1;
}

// Sends what each socket takes now, without blocking; bytes sent so far in `sent`.
void SendWhatFits(const std::vector<int>& fds, const std::vector<std::uint8_t>& frame, std::vector<std::size_t>& sent)
{
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (sent[i] == frame.size())
            continue;
        const ssize_t n = send(fds[i], frame.data() + sent[i], frame.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        sent[i] += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

// More questions of `questionMib` than the memory limit holds, left waiting (no rule answers them),
// while 20 clients ask option questions; resident memory before, at its peak during, and 10 s after
// the burst's clients left. First one 15 MiB question is answered, as a station sees large pictures
// now and then (the C library then keeps smaller blocks on its heap instead of mapping them).
int Memory(const std::string& mock, unsigned limitMb, std::uint32_t questionMib)
{
    CMockProcess station(mock, {"--option", "1", "--memory-limit-mb", std::to_string(limitMb)});
    if (!station.Ready())
        return 1;
    if (Ask(station.Port(), Question(0, kOption, 15 * kMiB)) < 0)
        return 1;
    const double before = station.RssMb();
    const int count = static_cast<int>(limitMb / questionMib) + 40;
    const auto frame = Question(1, kOther, questionMib * kMiB);
    std::vector<int> greedy;
    for (int i = 0; i < count; ++i) {
        const int fd = test::ConnectLoopback(station.Port(), 5000);
        if (fd >= 0)
            greedy.push_back(fd);
    }
    std::vector<std::size_t> sent(greedy.size(), 0);
    double peak = 0;
    const Clock::time_point start = Clock::now();
    // Until every question went out or the rest are held back for 5 s.
    std::size_t lastWhole = 0;
    Clock::time_point progress = Clock::now();
    while (MsSince(start) < 50000 && MsSince(progress) < 5000) {
        SendWhatFits(greedy, frame, sent);
        const auto whole = static_cast<std::size_t>(std::count(sent.begin(), sent.end(), frame.size()));
        if (whole != lastWhole) {
            lastWhole = whole;
            progress = Clock::now();
        }
        peak = std::max(peak, station.RssMb());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<long> waits;
    std::atomic<bool> asked {false};
    std::thread clients([&] {
        waits = AskTogether(station.Port(), 20, kOption);
        asked.store(true);
    });
    while (!asked.load()) {
        peak = std::max(peak, station.RssMb());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    clients.join();
    peak = std::max(peak, station.RssMb());
    const double during = station.RssMb();
    CloseAll(greedy);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double after = station.RssMb();
    std::printf("attack=memory limit_mb=%u greedy=%d question=%uMiB sent_whole=%zu clients=20 %s rss_mb_before=%.0f "
                "rss_mb_peak=%.0f rss_mb_during=%.0f rss_mb_10s_after=%.0f\n",
        limitMb, count, questionMib, lastWhole, Served(waits).c_str(), before, peak, during, after);
    return AllServed(waits) ? 0 : 1;
}

// 2000 connections that send nothing, then 20 clients.
int SilentCapacity(const std::string& mock)
{
    CMockProcess station(mock, {"--answer", "done"});
    if (!station.Ready())
        return 1;
    std::vector<int> silent;
    for (int i = 0; i < 2000; ++i) {
        const int fd = test::ConnectLoopback(station.Port(), 5000);
        if (fd >= 0)
            silent.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the station takes them all
    const std::vector<long> waits = AskTogether(station.Port(), 20, kOther);
    int closed = 0;
    for (int fd : silent)
        closed += Closed(fd) ? 1 : 0;
    std::printf("attack=silent_capacity silent=%zu clients=20 %s silent_closed=%d\n", silent.size(),
        Served(waits).c_str(), closed);
    CloseAll(silent);
    return AllServed(waits) ? 0 : 1;
}

// 50 rounds of a question followed on the same connection by bytes that are no second message.
int SecondMessage(const std::string& mock)
{
    CMockProcess station(mock, {"--answer", "done"});
    if (!station.Ready())
        return 1;
    std::vector<long> waits;
    for (std::uint32_t round = 0; round < 50; ++round) {
        auto frame = Question(round, kOther, 700);
        const std::uint8_t junk[] = {0, 0, 0, 0, 'n', 'o', 't', ' ', 'a', ' ', 'f', 'r', 'a', 'm', 'e'};
        frame.insert(frame.end(), std::begin(junk), std::end(junk));
        waits.push_back(Ask(station.Port(), frame));
    }
    std::printf("attack=second_message rounds=50 %s\n", Served(waits).c_str());
    return AllServed(waits) ? 0 : 1;
}

} // namespace

int RunStationAttack(const std::string& attack, const std::string& mock, unsigned memoryLimitMb)
{
    std::signal(SIGPIPE, SIG_IGN);
    test::RaiseDescriptorLimit(8192);
    if (attack == "slow-bodies")
        return SlowBodies(mock);
    if (attack == "answered-kept-open")
        return AnsweredKeptOpen(mock);
    if (attack == "memory")
        return Memory(mock, memoryLimitMb != 0 ? memoryLimitMb : 1024, 15);
    if (attack == "memory-small")
        return Memory(mock, memoryLimitMb != 0 ? memoryLimitMb : 1024, 2);
    if (attack == "silent-capacity")
        return SilentCapacity(mock);
    if (attack == "second-message")
        return SecondMessage(mock);
    return 2;
}

} // namespace kx::bench
