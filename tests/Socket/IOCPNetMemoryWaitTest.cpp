// A message that waits for body memory holds up no later message that fits, and its wait counts
// against the message time-out: slow clients that announce large bodies cannot stop the others.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr std::uint32_t kBig = 15u * 1024 * 1024;
// Bodies of kBig that the body pool holds at once.
constexpr int kHeld = static_cast<int>(
    std::uint64_t {CReadQueue::kBodyUnitsPerItem} * CIOCPNet::kReadQueueItems * CReadQueue::kBodyUnit / kBig);
static_assert(kHeld >= 1, "the pool must hold at least one large body");

// kHeld clients have each delivered a kBig message that the reader keeps (as a reader busy with
// them would), each with a question attached; then one more client announces kBig and sends a
// little of it, and has to wait for body memory. Test thread only.
class MemoryWait : public ::testing::Test {
protected:
    void Start(unsigned messageMs)
    {
        m_engine = std::make_unique<CLoopbackEngine>([&](CIOCPNet& net) { net.SetConnectionTimeouts(messageMs, 0); });
        m_stopped = !m_engine->Serving();
        ASSERT_TRUE(m_engine->Serving());
        CIOCPNet& net = m_engine->Net();
        const auto body = Pattern(kBig, 1);
        for (int i = 0; i < kHeld; ++i) {
            const int fd = ConnectLoopback(m_engine->Port());
            ASSERT_GE(fd, 0) << i;
            m_clients.push_back(fd);
            const auto frame = Frame(body);
            ASSERT_TRUE(SendAll(fd, frame.data(), frame.size())) << i;
            EngineRead read;
            const bool got = WaitUntil([&] { return read.From(net, 10) == CIOCPNet::kReadMessage; });
            ASSERT_TRUE(got) << i;
            ASSERT_EQ(read.length, kBig);
            net.SetUserData(0x100 + static_cast<std::uintptr_t>(i), read.record);
            m_held.push_back(read.item);
        }
        m_waiter = ConnectLoopback(m_engine->Port());
        ASSERT_GE(m_waiter, 0);
        const auto start = Frame(Pattern(100, 2));
        std::vector<std::uint8_t> announced(start);
        const std::uint32_t length = kBig;
        std::memcpy(announced.data(), &length, 4);
        ASSERT_TRUE(SendAll(m_waiter, announced.data(), announced.size()));
        const bool waiting = WaitUntil([&] { return net.ReadQueue().WaitingForBody() == 1; });
        ASSERT_TRUE(waiting);
    }

    // The reader gives the kept messages back, and the engine stops (its trace is then complete).
    void Stop()
    {
        if (!m_engine || m_stopped)
            return;
        m_stopped = true;
        for (ReadItem* item : m_held)
            m_engine->Net().ReleaseRead(item);
        m_held.clear();
        m_engine->Stop();
    }

    void TearDown() override
    {
        Stop();
        for (int fd : m_clients)
            close(fd);
        if (m_waiter >= 0)
            close(m_waiter);
    }

    std::unique_ptr<CLoopbackEngine> m_engine;
    std::vector<int> m_clients;
    std::vector<ReadItem*> m_held;
    int m_waiter = -1;
    bool m_stopped = false;
};

TEST_F(MemoryWait, AMessageThatFitsIsReadAtOnceWhileALargeOneWaits)
{
    Start(0);
    CIOCPNet& net = m_engine->Net();
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        const int small = ConnectLoopback(m_engine->Port());
        ASSERT_GE(small, 0);
        const auto frame = Frame(Pattern(700, seed));
        ASSERT_TRUE(SendAll(small, frame.data(), frame.size()));
        const EngineEvent e = NextEvent(net);
        close(small);
        ASSERT_EQ(e.result, CIOCPNet::kReadMessage) << seed;
        EXPECT_EQ(e.body, Pattern(700, seed));
        EXPECT_EQ(NextEvent(net).result, CIOCPNet::kReadConnectionLost);
    }
    EXPECT_EQ(net.ReadQueue().WaitingForBody(), 1u);
}

TEST_F(MemoryWait, WaitingForMemoryCountsAgainstTheMessageTimeOut)
{
    // Long enough for each large message to arrive whole in a slow (sanitised) build.
    constexpr unsigned kMessageMs = 4000;
    Start(kMessageMs);
    CIOCPNet& net = m_engine->Net();
    // The memory stays taken: only the time-out can end the wait.
    const EngineEvent lost = NextEvent(net, kEventWaitMs + kMessageMs);
    EXPECT_EQ(lost.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(lost.userData, 0u);
    EXPECT_TRUE(EndedByServer(m_waiter));
    EXPECT_EQ(net.ReadQueue().WaitingForBody(), 0u);
    Stop();
    EXPECT_NE(m_engine->Trace().find("Msg: No complete message within 4000 ms of connecting. Connection closed."),
        std::string::npos);
}

} // namespace
