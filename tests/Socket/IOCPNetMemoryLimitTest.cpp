// One bound on the memory of messages being received and of the questions made from them: beyond it
// a new large message waits (its connection is not read), a small one still passes, a charge given
// back lets the waiting one in, and the limit is told of once per burst.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr std::uint64_t kLimit = 16 * 1024 * 1024; // its last eighth is kept for small messages
constexpr std::uint32_t kLarge = 2 * 1024 * 1024;
constexpr int kFit = static_cast<int>((kLimit - kLimit / 8) / kLarge); // large messages that fit

// The settings of these tests: the limit above, and no time-out that could end a wait.
void LimitedEngine(CIOCPNet& net)
{
    EngineSettings settings;
    settings.messageTimeoutMs = 0;
    settings.stallTimeoutMs = 0;
    settings.memoryLimitBytes = kLimit;
    net.Configure(settings);
}

// The next message, waited for with a bound; its item is left to the caller.
bool NextMessage(CIOCPNet& net, EngineRead& read)
{
    return WaitUntil([&] { return read.From(net, 10) == CIOCPNet::kReadMessage; });
}

TEST(EngineMemoryLimit, LargeMessagesWaitBeyondTheLimitSmallOnesPassAndAChargeBackLetsThemIn)
{
    CLoopbackEngine engine(&LimitedEngine);
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    EXPECT_EQ(net.MemoryLimitBytes(), kLimit);
    std::vector<int> clients;
    // The reader keeps the charges of the messages it took, as the server run keeps its questions'.
    std::vector<CMemoryCharge> kept;
    for (int i = 0; i < kFit; ++i) {
        const int fd = ConnectLoopback(engine.Port());
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
        const auto frame = Frame(Pattern(kLarge, static_cast<std::uint32_t>(i)));
        ASSERT_TRUE(SendAll(fd, frame.data(), frame.size())) << i;
        EngineRead read;
        ASSERT_TRUE(NextMessage(net, read)) << i;
        kept.push_back(net.TakeCharge(read.item));
        EXPECT_EQ(kept.back().Bytes(), kLarge);
        net.ReleaseRead(read.item);
    }
    EXPECT_FALSE(net.TakeMemoryLimitNotice());

    const int waiter = ConnectLoopback(engine.Port());
    ASSERT_GE(waiter, 0);
    clients.push_back(waiter);
    const auto waiting = Frame(Pattern(kLarge, 50));
    ASSERT_TRUE(SendAll(waiter, waiting.data(), 1000));
    const bool paused = WaitUntil([&] { return net.ReadQueue().WaitingForBody() == 1; });
    ASSERT_TRUE(paused);
    EXPECT_TRUE(net.TakeMemoryLimitNotice());
    EXPECT_FALSE(net.TakeMemoryLimitNotice());

    const AskedOnce small = AskOnce(net, engine.Port(), 1000, 7);
    ASSERT_GE(small.fd, 0);
    clients.push_back(small.fd);
    EXPECT_EQ(small.event.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(small.event.body, Pattern(1000, 7));

    kept.pop_back(); // a question's bytes are let go: the waiting message is read
    ASSERT_TRUE(SendAll(waiter, waiting.data() + 1000, waiting.size() - 1000));
    const EngineEvent resumed = NextEvent(net);
    ASSERT_EQ(resumed.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(resumed.body, Pattern(kLarge, 50));
    EXPECT_EQ(net.ReadQueue().WaitingForBody(), 0u);
    // The reader's next sweep traces the burst.
    const std::string line = "Msg: Memory limit of 16777216 bytes reached. New messages wait for memory.";
    const bool traced = WaitUntil([&] {
        EngineRead idle;
        idle.From(net, 20);
        return engine.Trace().find(line) != std::string::npos;
    });
    EXPECT_TRUE(traced);
    for (int fd : clients)
        close(fd);
    engine.Stop();
    kept.clear(); // charges may outlive the engine
    const std::string trace = engine.Trace();
    EXPECT_EQ(trace.find(line, trace.find(line) + 1), std::string::npos) << trace;
}

// A large message that could not fit even with nothing else kept is refused at its length word.
TEST(EngineMemoryLimit, ALengthBeyondTheLimitIsRefusedAtTheLengthWord)
{
    CLoopbackEngine engine(&LimitedEngine);
    ASSERT_TRUE(engine.Serving());
    const int fd = ConnectLoopback(engine.Port());
    ASSERT_GE(fd, 0);
    const std::uint8_t bytes[] = {0x00, 0x00, 0xF0, 0x00, 1, 2, 3}; // 15 MiB
    ASSERT_TRUE(SendAll(fd, bytes, sizeof bytes));
    EXPECT_EQ(NextEvent(engine.Net()).result, CIOCPNet::kReadConnectionLost);
    EXPECT_TRUE(EndedByServer(fd));
    close(fd);
    engine.Stop();
    EXPECT_NE(engine.Trace().find("Msg: Message length 15728640 is above the memory limit of 16777216 bytes."),
        std::string::npos)
        << engine.Trace();
}

} // namespace
