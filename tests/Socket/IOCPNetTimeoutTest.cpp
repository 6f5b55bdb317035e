// Connections that deliver no complete message in time are closed; a connection whose user word is
// set (its question waits for the operator) never is.
#include "EngineTestSupport.h"
#include "Socket/TcpFrameIO.h"
#include "tests/support/Descriptors.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>

using namespace kx;
using namespace kx::test;

namespace {

struct TimeoutCase {
    const char* name;
    unsigned messageMs;
    unsigned stallMs;
    std::vector<std::uint8_t> bytes; // what the client sends before it falls silent
    const char* trace;
};

class EngineTimeout : public ::testing::TestWithParam<TimeoutCase> { };

TEST_P(EngineTimeout, SilentConnectionIsClosedWithItsTraceLineAndOthersAreServed)
{
    const TimeoutCase& c = GetParam();
    CLoopbackEngine engine([&](CIOCPNet& net) { net.SetConnectionTimeouts(c.messageMs, c.stallMs); });
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    const int silent = ConnectLoopback(engine.Port());
    ASSERT_GE(silent, 0);
    if (!c.bytes.empty()) {
        ASSERT_TRUE(SendAll(silent, c.bytes.data(), c.bytes.size()));
    }

    EngineEvent lost = NextEvent(net);
    if (lost.result == CIOCPNet::kReadMessage) // read and dropped, as the relay drops a non-question
        lost = NextEvent(net);
    EXPECT_EQ(lost.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(lost.userData, 0u);
    EXPECT_TRUE(EndedByServer(silent));
    EXPECT_EQ(net.ReadQueue().ItemsInUse(), 0u);
    EXPECT_EQ(net.ReadQueue().BodyUnitsInUse(), 0u);

    // The engine goes on serving whoever asks in time.
    const AskedOnce next = AskOnce(net, engine.Port(), 64, 5);
    ASSERT_GE(next.fd, 0);
    ASSERT_EQ(next.event.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(next.event.body, Pattern(64, 5));
    close(next.fd);
    close(silent);
    engine.Stop();
    EXPECT_NE(engine.Trace().find(c.trace), std::string::npos) << engine.Trace();
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineTimeout,
    ::testing::Values(TimeoutCase {"NothingSent", 300, 0, {},
                          "Msg: No complete message within 300 ms of connecting. Connection closed."},
        TimeoutCase {"PartOfTheLength", 0, 300, {100, 0},
            "Msg: No byte of a partly received message for 300 ms. Connection closed."},
        TimeoutCase {"StalledBody", 0, 300, {0xE8, 0x03, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
            "Msg: No byte of a partly received message for 300 ms. Connection closed."},
        TimeoutCase {"StalledBodyBeforeTheMessageTimeOut", 60000, 300, {0xE8, 0x03, 0, 0, 1, 2, 3},
            "Msg: No byte of a partly received message for 300 ms. Connection closed."},
        // A message the reader drops (no user word set) does not keep the connection open.
        TimeoutCase {"MessageButNoQuestion", 300, 0, {2, 0, 0, 0, 1, 2},
            "Msg: No complete message within 300 ms of connecting. Connection closed."}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// A connection whose user word is set is never closed by the time-outs, not even with a stalled
// second message, while connections without one around it are.
TEST(EngineTimeoutExemption, ConnectionWithAUserWordStaysOpen)
{
    CLoopbackEngine engine([](CIOCPNet& net) { net.SetConnectionTimeouts(200, 200); });
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    const AskedOnce once = AskOnce(net, engine.Port(), 100, 1);
    const int asker = once.fd;
    const EngineEvent& asked = once.event;
    ASSERT_GE(asker, 0);
    ASSERT_EQ(asked.result, CIOCPNet::kReadMessage);
    ASSERT_EQ(net.SetUserData(0x5151, asked.record), 0x5151u);
    const std::uint8_t stalled[] = {0x10, 0x27, 0, 0, 1, 2, 3}; // a second message that never ends
    ASSERT_TRUE(SendAll(asker, stalled, sizeof stalled));

    // Two idle clients in turn, each closed after the time-out: the asker has outlived at least one
    // whole time-out after its stalled bytes.
    for (int round = 0; round < 2; ++round) {
        const int idle = ConnectLoopback(engine.Port());
        ASSERT_GE(idle, 0);
        const EngineEvent lost = NextEvent(net);
        EXPECT_EQ(lost.result, CIOCPNet::kReadConnectionLost) << round;
        EXPECT_EQ(lost.userData, 0u) << round;
        EXPECT_TRUE(EndedByServer(idle)) << round;
        close(idle);
    }
    EXPECT_EQ(net.GetUserData(asked.record), 0x5151u);
    const auto answer = Pattern(292, 2);
    int error = 0;
    EXPECT_EQ(net.TCPWriteIfArmed(asked.socketId, asked.record, answer.data(), 292, 5000, &error), 292);
    std::vector<std::uint8_t> got(296);
    ASSERT_TRUE(RecvAll(asker, got.data(), got.size()));
    EXPECT_EQ(got, Frame(answer));
    close(asker);
    const EngineEvent lost = NextEvent(net);
    EXPECT_EQ(lost.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(lost.userData, 0x5151u);
}

// 2000 connections that send nothing hold every record; once the time-out closes them, a client
// waiting in the backlog is accepted and served.
TEST(EngineTimeoutCapacity, TwoThousandIdleConnectionsAreClosedAndTheNextClientIsServed)
{
    RaiseDescriptorLimit(8192);
    const int descriptorsBefore = OpenDescriptorCount();
    {
        CLoopbackEngine engine([](CIOCPNet& net) { net.SetConnectionTimeouts(1000, 0); });
        ASSERT_TRUE(engine.Serving());
        CIOCPNet& net = engine.Net();
        constexpr int kIdle = static_cast<int>(CIOCPNet::kRecords);
        std::vector<int> idle;
        for (int i = 0; i < kIdle; ++i) {
            const int fd = ConnectLoopback(engine.Port());
            ASSERT_GE(fd, 0) << i;
            idle.push_back(fd);
        }
        const int next = ConnectLoopback(engine.Port()); // waits in the backlog
        ASSERT_GE(next, 0);
        const std::uint32_t frame[2] = {4, 4242};
        ASSERT_TRUE(SendAll(next, frame, sizeof frame));

        // Connections made early may be closed (and the next client served) before the last ones.
        int losses = 0;
        std::vector<std::uint8_t> served;
        for (int i = 0; i <= kIdle && (losses < kIdle || served.empty()); ++i) {
            const EngineEvent e = NextEvent(net);
            if (e.result == CIOCPNet::kReadConnectionLost)
                ++losses;
            else if (e.result == CIOCPNet::kReadMessage)
                served = e.body;
            else
                break;
        }
        EXPECT_EQ(losses, kIdle);
        ASSERT_EQ(served.size(), 4u);
        std::uint32_t value = 0;
        std::memcpy(&value, served.data(), 4);
        EXPECT_EQ(value, 4242u);
        int ended = 0;
        for (int fd : idle)
            ended += EndedByServer(fd, 1000) ? 1 : 0;
        EXPECT_EQ(ended, kIdle);
        for (int fd : idle)
            close(fd);
        close(next);
        engine.Stop();
        const std::string trace = engine.Trace();
        EXPECT_NE(
            trace.find("Msg: No complete message within 1000 ms of connecting. Connection closed."), std::string::npos);
        EXPECT_LT(std::count(trace.begin(), trace.end(), '\n'), 20) << "repeats are counted, not written";
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

} // namespace
