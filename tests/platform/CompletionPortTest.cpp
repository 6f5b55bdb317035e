#include "platform/CompletionPort.h"

#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kx::CCompletion;
using kx::CCompletionPort;
using kx::CPortOverlapped;
using namespace kx::test;

namespace {

constexpr unsigned kWaitMs = 5000; // bound of every wait for a completion that must come

class CompletionPortTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_port.Create()); }
    void TearDown() override
    {
        for (int fd : m_owned)
            m_port.CloseSocket(fd);
        m_port.Destroy();
    }
    // A socket registered with the port and closed through it at the end.
    int Own(int fd)
    {
        m_owned.push_back(fd);
        return fd;
    }
    // Closes an owned socket through the port before the end.
    void CloseOwned(int fd)
    {
        m_owned.erase(std::find(m_owned.begin(), m_owned.end(), fd));
        m_port.CloseSocket(fd);
    }
    // A loopback listener registered with the port under key 0 and owned; false when it cannot be made.
    bool Listen()
    {
        CLoopbackListener listener(64);
        m_listenPort = listener.Port();
        m_listenFd = listener.Release();
        if (m_listenFd < 0)
            return false;
        const bool associated = m_port.Associate(m_listenFd, 0);
        Own(m_listenFd);
        return associated;
    }
    // Starts `n` accepts waiting on the listener, with keys 10 + i and arming ids 20 + i.
    void StartAccepts(CPortOverlapped* ov, sockaddr_in* peers, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(m_port.StartAccept(m_listenFd, 10 + i, 20 + i, &ov[i], &peers[i]));
    }
    // A blocking client connected to the listener.
    int Connect()
    {
        const int fd = ConnectLoopback(m_listenPort);
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Accepts one client; its socket is registered with `key`.
    int AcceptOne(std::uintptr_t key, int& client)
    {
        CPortOverlapped ov;
        sockaddr_in peer {};
        EXPECT_TRUE(m_port.StartAccept(m_listenFd, key, static_cast<std::uint32_t>(key) + 1, &ov, &peer));
        client = Connect();
        CCompletion c;
        EXPECT_EQ(m_port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.context, &ov);
        EXPECT_GE(c.socket, 0);
        return Own(c.socket);
    }

    CCompletionPort m_port;
    std::vector<int> m_owned;
    int m_listenFd = -1;
    std::uint16_t m_listenPort = 0;
};

TEST_F(CompletionPortTest, GetTimesOutWhenNothingIsQueued)
{
    CCompletion c;
    EXPECT_EQ(m_port.Get(0, c), 0);
    EXPECT_EQ(m_port.Get(20, c), 0);
}

// The reader announces its wait before its last look at its own list: a wake-up given after that
// look, before or during the wait, ends the wait (result 2); one given while it does not wait costs
// nothing and is not kept. Completions still reach the reader in the port.
TEST_F(CompletionPortTest, ReaderWaitEndsOnItsWakeUpAndTakesCompletions)
{
    char scratch[64];
    CCompletion c;
    m_port.ReaderArrives();
    m_port.WakeReader(); // not waiting: nothing to keep
    m_port.BeginReaderWait();
    m_port.WakeReader(); // after the look, before the wait
    EXPECT_EQ(m_port.GetForReader(kWaitMs, c, scratch, sizeof scratch), 2);
    EXPECT_EQ(m_port.GetForReader(50, c, scratch, sizeof scratch), 0); // used up, and the first was never kept

    std::atomic<bool> done {false};
    std::thread waker([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            m_port.WakeReader();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(m_port.GetForReader(kWaitMs, c, scratch, sizeof scratch), 2); // during the wait
    done.store(true);
    waker.join();

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Own(pair[0]);
    Own(pair[1]);
    ASSERT_TRUE(m_port.Associate(pair[0], 7));
    CPortOverlapped receive;
    char own[8];
    ASSERT_TRUE(m_port.StartRecv(pair[0], &receive, own, sizeof own));
    ASSERT_EQ(send(pair[1], "ab", 2, MSG_NOSIGNAL), 2);
    ASSERT_EQ(m_port.GetForReader(kWaitMs, c, scratch, sizeof scratch), 1);
    EXPECT_EQ(c.key, 7u);
    EXPECT_EQ(c.bytes, 2u);
    EXPECT_EQ(c.data, scratch);
    m_port.CancelReaderWait();
    m_port.ReaderLeaves();
}

TEST_F(CompletionPortTest, EveryPostedPacketReachesExactlyOneOfManyThreads)
{
    constexpr int kThreads = 4;
    constexpr std::uintptr_t kPackets = 20000;
    std::vector<std::atomic<int>> seen(kPackets + 1);
    std::atomic<std::uintptr_t> received {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            CCompletion c;
            while (m_port.Get(kWaitMs, c) == 1 && c.key != 0) {
                seen[c.key].fetch_add(1);
                EXPECT_EQ(c.bytes, static_cast<std::uint32_t>(c.key * 3));
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c.context), c.key + 7);
                received.fetch_add(1);
            }
        });
    for (std::uintptr_t k = 1; k <= kPackets; ++k)
        while (!m_port.Post(static_cast<std::uint32_t>(k * 3), k, reinterpret_cast<void*>(k + 7)))
            std::this_thread::yield(); // queue full: the threads drain it
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(m_port.Post(0, 0, nullptr)); // one stop packet per thread
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(received.load(), kPackets);
    for (std::uintptr_t k = 1; k <= kPackets; ++k)
        ASSERT_EQ(seen[k].load(), 1) << k;
}

TEST_F(CompletionPortTest, PostFailsWhenTheQueueIsFull)
{
    ASSERT_TRUE(m_port.Create(2));
    EXPECT_TRUE(m_port.Post(1, 1, nullptr));
    EXPECT_TRUE(m_port.Post(2, 2, nullptr));
    EXPECT_FALSE(m_port.Post(3, 3, nullptr));
    EXPECT_EQ(errno, ENOBUFS);
}

TEST_F(CompletionPortTest, AcceptsCompleteInOrderWithKeyZeroAndRegisterTheNewSocket)
{
    ASSERT_TRUE(Listen());
    constexpr int kWaiting = 3;
    CPortOverlapped ov[kWaiting];
    sockaddr_in peers[kWaiting] {};
    for (int i = 0; i < kWaiting; ++i)
        ASSERT_TRUE(m_port.StartAccept(m_listenFd, 100 + i, 500 + i, &ov[i], &peers[i]));
    EXPECT_FALSE(m_port.StartAccept(m_listenFd, 1, 0, &ov[0], &peers[0])); // an arming id is required
    int clients[kWaiting];
    for (int i = 0; i < kWaiting; ++i) {
        clients[i] = Connect();
        CCompletion c;
        ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.key, 0u);
        EXPECT_EQ(c.context, &ov[i]);
        EXPECT_EQ(c.armId, static_cast<std::uint32_t>(500 + i));
        ASSERT_GE(c.socket, 0);
        Own(c.socket);
        EXPECT_EQ(PeerPortOf(c.socket), LocalPortOf(clients[i]));
        EXPECT_EQ(ntohs(peers[i].sin_port), LocalPortOf(clients[i]));
        EXPECT_EQ(peers[i].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // Its receives complete with the accept's key and arming id.
        char buf[4];
        CPortOverlapped rov;
        ASSERT_TRUE(m_port.StartRecv(c.socket, &rov, buf, sizeof buf, i % 2 == 0));
        ASSERT_EQ(send(clients[i], "ab", 2, 0), 2);
        ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.key, static_cast<std::uintptr_t>(100 + i));
        EXPECT_EQ(c.armId, static_cast<std::uint32_t>(500 + i));
        EXPECT_EQ(c.bytes, 2u);
    }
    // No accept waits any more: a further client stays in the backlog.
    const int extra = Connect();
    CCompletion c;
    EXPECT_EQ(m_port.Get(50, c), 0);
    for (int fd : clients)
        close(fd);
    close(extra);
}

// With no descriptor to give, a client waits in the backlog: the oldest accept reports the refusal
// once, the others wait without completing (the port retries by itself, pausing longer each time,
// instead of failing them one after another), and the client is accepted once a descriptor is free.
TEST_F(CompletionPortTest, AcceptWithoutAFreeDescriptorIsReportedOnceAndRetriedUntilOneIsFree)
{
    ASSERT_TRUE(Listen());
    CPortOverlapped ov[3];
    sockaddr_in peers[3] {};
    StartAccepts(ov, peers, 3);
    const int client = Connect();
    CNoFreeDescriptor limit;
    ASSERT_TRUE(limit.Active());
    CCompletion c;
    ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
    EXPECT_EQ(c.error, EMFILE);
    EXPECT_EQ(c.context, &ov[0]);
    EXPECT_EQ(c.socket, -1);
    EXPECT_EQ(m_port.Get(300, c), 0); // retried quietly while no descriptor is free

    limit.Restore();
    ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.context, &ov[1]);
    ASSERT_GE(c.socket, 0);
    Own(c.socket);
    EXPECT_EQ(PeerPortOf(c.socket), LocalPortOf(client));
    close(client);
}

TEST_F(CompletionPortTest, ReceiveLandsInScratchOrOwnBufferAndEndOfStreamIsZeroBytes)
{
    ASSERT_TRUE(Listen());
    int client = -1;
    const int server = AcceptOne(42, client);

    char own[8];
    CPortOverlapped ov;
    const std::string big(100000, 'x');
    ASSERT_EQ(send(client, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    // Without scratch the receive is bounded by the operation's own buffer.
    ASSERT_TRUE(m_port.StartRecv(server, &ov, own, sizeof own));
    EXPECT_FALSE(m_port.StartRecv(server, &ov, own, sizeof own));
    EXPECT_EQ(errno, EBUSY);
    CCompletion c;
    ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.key, 42u);
    EXPECT_EQ(c.context, &ov);
    EXPECT_EQ(c.bytes, sizeof own);
    EXPECT_EQ(c.data, own);

    std::vector<char> scratch(65536);
    std::size_t total = sizeof own;
    while (total < big.size()) {
        ASSERT_TRUE(m_port.StartRecv(server, &ov, own, sizeof own));
        ASSERT_EQ(m_port.Get(kWaitMs, c, scratch.data(), static_cast<std::uint32_t>(scratch.size())), 1);
        ASSERT_EQ(c.error, 0);
        ASSERT_GT(c.bytes, 0u);
        ASSERT_LE(c.bytes, scratch.size());
        EXPECT_EQ(c.data, scratch.data());
        total += c.bytes;
    }
    EXPECT_EQ(total, big.size());

    close(client);
    ASSERT_TRUE(m_port.StartRecv(server, &ov, own, sizeof own));
    ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.bytes, 0u);
}

// The peer's last bytes and its end of stream often arrive together: the receive that takes the
// bytes must be followed by one that reports the end, though no new readiness comes for it.
TEST_F(CompletionPortTest, EndOfStreamThatCameWithTheLastBytesCompletesTheNextReceive)
{
    struct Case {
        bool warm; // one message went through first, so the socket already waits in epoll
        bool startFirst; // the receive is outstanding before the bytes and the end arrive
        bool tryNow;
    } const cases[] = {{false, false, false}, {false, false, true}, {false, true, false}, {true, false, false},
        {true, false, true}, {true, true, false}};
    ASSERT_TRUE(Listen());
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.warm << k.startFirst << k.tryNow);
        int client = -1;
        const int server = AcceptOne(5, client);
        char buf[512];
        CPortOverlapped ov;
        CCompletion c;
        if (k.warm) {
            ASSERT_EQ(send(client, "warm", 4, 0), 4);
            ASSERT_TRUE(m_port.StartRecv(server, &ov, buf, sizeof buf));
            ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
            ASSERT_EQ(c.bytes, 4u);
        }
        if (k.startFirst) {
            ASSERT_TRUE(m_port.StartRecv(server, &ov, buf, sizeof buf, k.tryNow));
        }
        ASSERT_EQ(send(client, "last bytes", 10, 0), 10);
        close(client);
        if (!k.startFirst) {
            // Both are there before the receive starts.
            char peek[16];
            for (int i = 0; i < 500 && recv(server, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) != 10; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(m_port.StartRecv(server, &ov, buf, sizeof buf, k.tryNow));
        }
        std::uint32_t got = 0;
        while (got < 10) {
            ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
            ASSERT_EQ(c.error, 0);
            ASSERT_GT(c.bytes, 0u);
            got += c.bytes;
            ASSERT_TRUE(m_port.StartRecv(server, &ov, buf, sizeof buf));
        }
        ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.bytes, 0u);
    }
}

TEST_F(CompletionPortTest, ResetPeerFailsTheReceiveWithItsError)
{
    ASSERT_TRUE(Listen());
    int client = -1;
    const int server = AcceptOne(9, client);
    ResetClose(client);
    char buf[16];
    CPortOverlapped ov;
    ASSERT_TRUE(m_port.StartRecv(server, &ov, buf, sizeof buf));
    CCompletion c;
    ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
    EXPECT_EQ(c.error, ECONNRESET);
    EXPECT_EQ(c.key, 9u);
}

TEST_F(CompletionPortTest, SendsLargerThanTheSocketBufferCompleteInOrder)
{
    ASSERT_TRUE(Listen());
    int client = -1;
    const int server = AcceptOne(5, client);
    constexpr int kSends = 4;
    constexpr std::size_t kSize = 1 << 20;
    std::vector<std::vector<char>> data;
    CPortOverlapped ov[kSends];
    for (int i = 0; i < kSends; ++i) {
        data.emplace_back(kSize, static_cast<char>('a' + i));
        ASSERT_TRUE(m_port.StartSend(server, &ov[i], data[i].data(), kSize));
    }
    std::thread reader([&] {
        std::vector<char> got;
        char buf[65536];
        while (got.size() < kSends * kSize) {
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        ASSERT_EQ(got.size(), kSends * kSize);
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<char>('a' + i / kSize)) << i;
    });
    for (int i = 0; i < kSends; ++i) {
        CCompletion c;
        ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.key, 5u);
        EXPECT_EQ(c.context, &ov[i]);
        EXPECT_EQ(c.bytes, kSize);
    }
    reader.join();
    close(client);
}

TEST_F(CompletionPortTest, CloseDropsTheReceiveAndCancelsQueuedSends)
{
    ASSERT_TRUE(Listen());
    int client = -1;
    const int server = AcceptOne(5, client);
    char buf[16];
    CPortOverlapped recvOv;
    ASSERT_TRUE(m_port.StartRecv(server, &recvOv, buf, sizeof buf));
    // Fill the socket buffers so that a send has to wait.
    const std::vector<char> big(8 << 20, 'z');
    CPortOverlapped sendOv;
    ASSERT_TRUE(m_port.StartSend(server, &sendOv, big.data(), static_cast<std::uint32_t>(big.size())));
    ASSERT_EQ(send(client, "hello", 5, 0), 5); // makes the receive ready too

    CloseOwned(server);
    CCompletion c;
    ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
    EXPECT_EQ(c.context, &sendOv);
    EXPECT_EQ(c.error, ECANCELED);
    EXPECT_EQ(m_port.Get(100, c), 0); // nothing for the receive
    EXPECT_FALSE(m_port.StartRecv(server, &recvOv, buf, sizeof buf));
    close(client);
}

TEST_F(CompletionPortTest, ClosedAndReusedNumberNeverGetsTheOldSocketsEvents)
{
    ASSERT_TRUE(Listen());
    // Many rounds of: data becomes ready on a connection, which is closed before any Get, and its
    // number is taken at once by a fresh connection; only the fresh connection's events may arrive.
    for (int round = 0; round < 50; ++round) {
        int client = -1;
        const int server = AcceptOne(1000 + round, client);
        char buf[16];
        CPortOverlapped ov;
        ASSERT_TRUE(m_port.StartRecv(server, &ov, buf, sizeof buf));
        ASSERT_EQ(send(client, "x", 1, 0), 1);
        CloseOwned(server);
        close(client);
        int client2 = -1;
        const int server2 = AcceptOne(2000 + round, client2);
        CPortOverlapped ov2;
        ASSERT_TRUE(m_port.StartRecv(server2, &ov2, buf, sizeof buf));
        CCompletion c;
        ASSERT_EQ(m_port.Get(20, c), 0) << "round " << round; // the old socket's data is gone with it
        ASSERT_EQ(send(client2, "yz", 2, 0), 2);
        ASSERT_EQ(m_port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.key, static_cast<std::uintptr_t>(2000 + round));
        EXPECT_EQ(c.context, &ov2);
        EXPECT_EQ(c.bytes, 2u);
        CloseOwned(server2);
        close(client2);
    }
}

TEST_F(CompletionPortTest, SendToResetPeerFailsAtOnce)
{
    ASSERT_TRUE(Listen());
    int client = -1;
    const int server = AcceptOne(5, client);
    ResetClose(client);
    char probe;
    // Wait (bounded) until the reset has arrived.
    for (int i = 0; i < 500 && recv(server, &probe, 1, MSG_PEEK) != 0 && errno != ECONNRESET; ++i)
        usleep(1000);
    CPortOverlapped ov;
    EXPECT_FALSE(m_port.StartSend(server, &ov, "abc", 3));
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno;
}

// Scheduling state of a thread of this process ('S' while it sleeps in a wait), '?' if unknown.
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}
// A thread that waits in the port while sharing the test thread's processor at idle priority, so
// that it seldom takes events before the test thread does. Seldom, not never: on a busy machine the
// test thread loses its processor now and then, and the waiter, woken by the same readiness, may run
// first; the cases below then play their round again. Runs `body`, which ends on the stop packet
// (key 0, no context) or at its own bound; Stop or the end of the object ends and joins it.
class CIdleWaiter {
public:
    CIdleWaiter(CCompletionPort& port, std::function<void()> body)
        : m_port(port)
    {
        struct sigaction interrupt { };
        interrupt.sa_handler = [](int) {};
        sigaction(SIGUSR1, &interrupt, nullptr);
        sched_getaffinity(0, sizeof m_mine, &m_mine);
        CPU_ZERO(&m_one);
        CPU_SET(sched_getcpu(), &m_one);
        m_pinned = sched_setaffinity(0, sizeof m_one, &m_one) == 0;
        m_thread = std::thread([this, body = std::move(body)] {
            if (m_pinned)
                sched_setaffinity(0, sizeof m_one, &m_one);
            const sched_param idle {};
            sched_setscheduler(0, SCHED_IDLE, &idle);
            m_tid.store(gettid());
            body();
            m_done.store(true);
        });
    }
    ~CIdleWaiter()
    {
        Stop();
        sched_setaffinity(0, sizeof m_mine, &m_mine);
    }
    CIdleWaiter(const CIdleWaiter&) = delete;
    CIdleWaiter& operator=(const CIdleWaiter&) = delete;

    // Until the waiter sleeps (in the port's wait), at most kWaitMs.
    void UntilAsleep() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((m_tid.load() == 0 || ThreadState(m_tid.load()) != 'S') && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Until the body has returned, at most kWaitMs; true when it has.
    bool UntilDone() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!m_done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_done.load();
    }
    // Posts the stop packet and joins. A waiter whose wake-up never came (the fault some cases look
    // for) is interrupted until its Get returns, and then finds the packet by itself.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        if (!m_done.load())
            m_port.Post(0, 0, nullptr);
        while (!m_done.load()) {
            pthread_kill(m_thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_thread.join();
    }

private:
    CCompletionPort& m_port;
    cpu_set_t m_mine;
    cpu_set_t m_one;
    bool m_pinned = false;
    std::atomic<pid_t> m_tid {0};
    std::atomic<bool> m_done {false};
    std::thread m_thread;
};

constexpr int kRounds = 20; // rounds a case may take until the waiter did not get there first

class CompletionPortRoundTest : public CompletionPortTest {
protected:
    // Closes everything owned and starts a fresh port, for a round played again.
    void Restart()
    {
        for (int fd : m_owned)
            m_port.CloseSocket(fd);
        m_owned.clear();
        m_listenFd = -1;
        ASSERT_TRUE(m_port.Create());
    }

    // One round of the case below; false when the waiter took the batch's events before this thread
    // could (the round shows nothing then).
    bool LeaveAfterABatchWithTheWakeUp()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (HasFailure())
            return false;
        Own(pair[0]);
        Own(pair[1]);
        EXPECT_TRUE(m_port.Associate(pair[0], 5));
        CPortOverlapped receive;
        char buffer[16];
        EXPECT_TRUE(m_port.StartRecv(pair[0], &receive, buffer, sizeof buffer));
        if (HasFailure())
            return false;

        const auto kPosted = [](std::uintptr_t n) { return reinterpret_cast<void*>(n); };
        std::atomic<bool> waiterTookFirst {false}; // the readiness or the first packet
        std::atomic<bool> waiterGotLater {false};
        CIdleWaiter waiter(m_port, [&] {
            CCompletion c;
            while (m_port.Get(CCompletionPort::kInfinite, c) == 1 && c.context != nullptr) {
                if (c.key == 0 && c.context == kPosted(2))
                    waiterGotLater.store(true);
                else
                    waiterTookFirst.store(true);
            }
        });
        waiter.UntilAsleep();

        // The socket's readiness, then the wake-up of a posted packet: one batch of two events.
        EXPECT_EQ(send(pair[1], "x", 1, MSG_NOSIGNAL), 1);
        EXPECT_TRUE(m_port.Post(0, 0, kPosted(1)));
        std::vector<std::uintptr_t> taken; // keys taken here, the posted packet as 0
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (taken.size() < 2 && !waiterTookFirst.load() && std::chrono::steady_clock::now() < deadline) {
            CCompletion c;
            if (m_port.Get(10, c) == 1) {
                EXPECT_TRUE(c.key == 5 || c.context == kPosted(1)) << c.key;
                taken.push_back(c.key);
            }
        }
        if (waiterTookFirst.load())
            return false;
        // The posted packet straight from the queue, then the batch.
        EXPECT_EQ(taken, (std::vector<std::uintptr_t> {0, 5}));

        // This thread leaves; what is posted now must reach the waiter.
        EXPECT_TRUE(m_port.Post(0, 0, kPosted(2)));
        const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!waiterGotLater.load() && std::chrono::steady_clock::now() < later)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(waiterGotLater.load());
        return true;
    }

    // One round of the last case; false when the waiter took the first accept itself.
    bool ShareTheSecondAccept()
    {
        EXPECT_TRUE(Listen());
        CPortOverlapped ov[2];
        sockaddr_in peers[2] {};
        StartAccepts(ov, peers, 2);
        if (HasFailure())
            return false;
        std::atomic<void*> waiterGot {nullptr};
        std::atomic<int> waiterSocket {-1};
        CIdleWaiter waiter(m_port, [&] {
            CCompletion c;
            if (m_port.Get(3 * kWaitMs, c) == 1 && c.context != nullptr) {
                waiterSocket.store(c.socket);
                waiterGot.store(c.context);
            }
        });
        waiter.UntilAsleep();
        const int clients[2] = {Connect(), Connect()};
        Own(clients[0]);
        Own(clients[1]);
        CCompletion c;
        const int got = m_port.Get(kWaitMs, c);
        if (got == 1 && c.socket >= 0)
            Own(c.socket);
        bool shown = true;
        if (got == 1 && c.context == &ov[0]) {
            m_port.ShareQueued();
            waiter.UntilDone();
            EXPECT_EQ(waiterGot.load(), static_cast<void*>(&ov[1]));
        } else {
            waiter.UntilDone();
            shown = waiterGot.load() != &ov[0];
            EXPECT_FALSE(shown) << "neither thread took the first accept";
        }
        waiter.Stop();
        if (waiterSocket.load() >= 0)
            Own(waiterSocket.load());
        return shown;
    }
};

// A thread whose epoll batch holds the port's wake-up behind another event must not keep that
// wake-up for its own next Get: a thread already waiting has to learn of what is posted later,
// even when the first thread never comes back (as at shutdown, when it leaves after its dispatch).
TEST_F(CompletionPortRoundTest, AThreadThatLeavesAfterABatchWithTheWakeUpLeavesItToTheWaitingThread)
{
    bool shown = false;
    for (int round = 0; round < kRounds && !shown && !HasFailure(); ++round) {
        if (round > 0)
            Restart();
        shown = LeaveAfterABatchWithTheWakeUp();
    }
    EXPECT_TRUE(shown) << "the waiter took the batch first in every round";
}

// Work a thread queued for itself (the second of two accepts taken at one readiness) reaches a
// thread already asleep in the port once the first shares it, as it does before something slow.
TEST_F(CompletionPortRoundTest, SharedQueuedWorkReachesAThreadAlreadyWaiting)
{
    bool shown = false;
    for (int round = 0; round < kRounds && !shown && !HasFailure(); ++round) {
        if (round > 0)
            Restart();
        shown = ShareTheSecondAccept();
    }
    EXPECT_TRUE(shown) << "the waiter took the first accept in every round";
}

} // namespace
