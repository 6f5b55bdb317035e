// A connection delivers one message: what it sends after a whole message that is no message, and
// anything after its answer, is ignored, never costing it the message; once answered, it is closed
// when the client closes or after the answered linger, the answer always whole.
#include "EngineTestSupport.h"
#include "Socket/TcpFrameIO.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <string>
#include <sys/ioctl.h>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr unsigned kLingerMs = 300;

enum class After { Closes, StaysSilent, SendsMore };

struct AnsweredCase {
    const char* name;
    After after;
    bool closedByServer;
};

class AnsweredConnection : public ::testing::TestWithParam<AnsweredCase> { };

TEST_P(AnsweredConnection, ReadsNoMoreAndEndsWhenTheClientClosesOrAfterTheLinger)
{
    const AnsweredCase& c = GetParam();
    CLoopbackEngine engine([](CIOCPNet& net) {
        EngineSettings settings;
        settings.answeredLingerMs = kLingerMs;
        net.Configure(settings);
    });
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    const AskedOnce asked = AskOnce(net, engine.Port(), 200, 1);
    ASSERT_GE(asked.fd, 0);
    ASSERT_EQ(asked.event.result, CIOCPNet::kReadMessage);
    net.SetUserData(0x77, asked.event.record);
    const auto answer = Pattern(292, 3);
    int error = 0;
    ASSERT_EQ(net.TCPWriteIfArmed(asked.event.socketId, asked.event.record, answer.data(), 292, 5000, &error), 292);
    std::vector<std::uint8_t> got(296);
    ASSERT_TRUE(RecvAll(asked.fd, got.data(), got.size()));
    EXPECT_EQ(got, Frame(answer));

    if (c.after == After::Closes)
        close(asked.fd);
    if (c.after == After::SendsMore) {
        // A refused length and a valid second message: neither is framed.
        std::vector<std::uint8_t> more {0, 0, 0, 0, 9, 9};
        const auto second = Frame(Pattern(50, 4));
        more.insert(more.end(), second.begin(), second.end());
        ASSERT_TRUE(SendAll(asked.fd, more.data(), more.size()));
    }
    const EngineEvent lost = NextEvent(net);
    EXPECT_EQ(lost.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(lost.userData, 0x77u);
    if (c.after != After::Closes) {
        EXPECT_TRUE(EndedByServer(asked.fd));
        close(asked.fd);
    }
    EXPECT_EQ(net.ReadQueue().ItemsInUse(), 0u);
    engine.Stop();
    const std::string trace = engine.Trace();
    EXPECT_EQ(trace.find("Msg: Answered 300 ms ago and still open. Connection closed.") != std::string::npos,
        c.closedByServer)
        << trace;
    EXPECT_EQ(trace.find("Message length 0"), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Cases, AnsweredConnection,
    ::testing::Values(AnsweredCase {"ClientCloses", After::Closes, false},
        AnsweredCase {"ClientStaysSilent", After::StaysSilent, true},
        AnsweredCase {"ClientSendsMore", After::SendsMore, true}),
    [](const ::testing::TestParamInfo<AnsweredCase>& info) { return std::string(info.param.name); });

// Bytes a client has sent that the engine has read: nothing waits in the client's send queue nor in
// the server socket's receive queue.
bool AllRead(int client, int serverSocket)
{
    int unsent = -1, unread = -1;
    return ioctl(client, SIOCOUTQ, &unsent) == 0 && ioctl(serverSocket, SIOCINQ, &unread) == 0 && unsent == 0
        && unread == 0;
}

// A second message was being received straight into its body when the answer went out: bytes the
// client sends after still land in that body (which stays until they have), never in the body of
// another client's message.
TEST(AnsweredWhileReceiving, LateBytesNeverReachAnotherMessage)
{
    CLoopbackEngine engine;
    ASSERT_TRUE(engine.Serving());
    CIOCPNet& net = engine.Net();
    const AskedOnce a = AskOnce(net, engine.Port(), 200, 1);
    const AskedOnce b = AskOnce(net, engine.Port(), 200, 2);
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    ASSERT_EQ(a.event.result, CIOCPNet::kReadMessage);
    ASSERT_EQ(b.event.result, CIOCPNet::kReadMessage);
    net.SetUserData(0xA, a.event.record);
    constexpr std::uint32_t kSize = 1024 * 1024;
    const auto late = Frame(Pattern(kSize, 7));
    ASSERT_TRUE(SendAll(a.fd, late.data(), 100000));
    const bool readA = WaitUntil([&] { return AllRead(a.fd, a.event.record->Socket()); });
    ASSERT_TRUE(readA);
    const auto answer = Pattern(292, 3);
    int error = 0;
    ASSERT_EQ(net.TCPWriteIfArmed(a.event.socketId, a.event.record, answer.data(), 292, 5000, &error), 292);

    // B's second message is most of the way in when A's late bytes come.
    const auto second = Frame(Pattern(kSize, 8));
    ASSERT_TRUE(SendAll(b.fd, second.data(), 900000));
    const bool readB = WaitUntil([&] { return AllRead(b.fd, b.event.record->Socket()); });
    ASSERT_TRUE(readB);
    ASSERT_TRUE(SendAll(a.fd, late.data() + 100000, 300000));
    const bool readLate = WaitUntil([&] { return AllRead(a.fd, a.event.record->Socket()); });
    ASSERT_TRUE(readLate);
    ASSERT_TRUE(SendAll(b.fd, second.data() + 900000, second.size() - 900000));
    const EngineEvent e = NextEvent(net);
    ASSERT_EQ(e.result, CIOCPNet::kReadMessage);
    EXPECT_TRUE(e.body == Pattern(kSize, 8));
    close(a.fd);
    close(b.fd);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(NextEvent(net).result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(net.ReadQueue().BodyUnitsInUse(), 0u);
}

struct SecondFrameCase {
    const char* name;
    std::vector<std::uint8_t> bytes; // sent right after the question, in the same send
};

class BrokenSecondFrame : public EngineFixture, public ::testing::WithParamInterface<SecondFrameCase> { };

// Fifty clients each send a question and, at once, bytes that are no second message. Every question
// is delivered, its connection stays open, and its answer reaches it whole.
TEST_P(BrokenSecondFrame, CostsNoQuestion)
{
    constexpr int kClients = 50;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
        std::vector<std::uint8_t> bytes = Frame(Pattern(200, static_cast<std::uint32_t>(i)));
        std::memcpy(bytes.data() + 4, &i, sizeof i);
        bytes.insert(bytes.end(), GetParam().bytes.begin(), GetParam().bytes.end());
        ASSERT_TRUE(SendAll(fd, bytes.data(), bytes.size())) << i;
    }
    std::vector<EngineEvent> questions(kClients);
    int delivered = 0, losses = 0;
    while (delivered < kClients) {
        EngineEvent e = NextEvent(*m_net);
        if (e.result == CIOCPNet::kReadConnectionLost) {
            ++losses;
            continue;
        }
        ASSERT_EQ(e.result, CIOCPNet::kReadMessage);
        int who = -1;
        std::memcpy(&who, e.body.data(), sizeof who);
        ASSERT_TRUE(who >= 0 && who < kClients);
        m_net->SetUserData(0x1000 + static_cast<std::uintptr_t>(who), e.record);
        questions[static_cast<std::size_t>(who)] = e;
        ++delivered;
    }
    EXPECT_EQ(losses, 0);
    EXPECT_EQ(NextEvent(*m_net, 200).result, CIOCPNet::kReadTimedOut);
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
        const EngineEvent& q = questions[static_cast<std::size_t>(i)];
        const auto answer = Pattern(292, static_cast<std::uint32_t>(i));
        int error = 0;
        std::vector<std::uint8_t> got(296);
        if (m_net->TCPWriteIfArmed(q.socketId, q.record, answer.data(), 292, 5000, &error) == 292
            && RecvAll(clients[static_cast<std::size_t>(i)], got.data(), got.size()) && got == Frame(answer))
            ++answered;
    }
    EXPECT_EQ(answered, kClients);
    for (int fd : clients)
        close(fd);
    int gone = 0;
    for (int i = 0; i < kClients; ++i) {
        const EngineEvent e = NextEvent(*m_net);
        if (e.result != CIOCPNet::kReadConnectionLost)
            break;
        gone += e.userData >= 0x1000 ? 1 : 0;
    }
    EXPECT_EQ(gone, kClients);
    EXPECT_EQ(m_net->ReadQueue().ItemsInUse(), 0u);
    EXPECT_NE(
        Trace().find("Msg: Bytes after a complete message are no message. The rest is ignored."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Frames, BrokenSecondFrame,
    ::testing::Values(SecondFrameCase {"ZeroLength", {0, 0, 0, 0, 1, 2, 3}},
        SecondFrameCase {"LengthAboveTheLimit", {0x01, 0x00, 0x00, 0x01, 1, 2, 3}},
        SecondFrameCase {"LargestLength", {0xFF, 0xFF, 0xFF, 0xFF, 5, 6}}),
    [](const ::testing::TestParamInfo<SecondFrameCase>& info) { return std::string(info.param.name); });

} // namespace
