#include "EngineTestSupport.h"
#include "Socket/TcpFrameIO.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace kx;
using namespace kx::test;

namespace {

// A client that asked something, as the reader saw it.
struct Asked {
    int client = -1;
    std::uint32_t id = 0;
    BufferedSocket* record = nullptr;
};

Asked Ask(CIOCPNet& net, std::uint16_t port, std::uint8_t seed)
{
    Asked a;
    a.client = ConnectLoopback(port);
    if (a.client < 0)
        return a;
    const auto frame = Frame(Pattern(20, seed));
    if (!SendAll(a.client, frame.data(), frame.size()))
        return a;
    EngineEvent e = NextEvent(net);
    if (e.result == CIOCPNet::kReadMessage) {
        a.id = e.socketId;
        a.record = e.record;
    }
    return a;
}

TEST_F(EngineFixture, ArmedWriteReachesItsOwnConnectionOnly)
{
    Asked a = Ask(*m_net, m_port, 1);
    ASSERT_NE(a.record, nullptr);
    const int socketA = a.record->Socket();
    const auto answerA = Pattern(292, 7);
    int error = -1;
    ASSERT_EQ(m_net->TCPWriteIfArmed(a.id, a.record, answerA.data(), 292, 10000, &error), 292);
    EXPECT_EQ(error, 0);
    std::vector<std::uint8_t> got(296);
    ASSERT_TRUE(RecvAll(a.client, got.data(), got.size()));
    EXPECT_EQ(got, Frame(answerA));

    // A leaves; its descriptor number goes to the next client, whose question is read next.
    close(a.client);
    ASSERT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    Asked b = Ask(*m_net, m_port, 2);
    ASSERT_NE(b.record, nullptr);
    const bool reused = b.record->Socket() == socketA;

    // A late answer for A goes nowhere, whichever record and descriptor B got.
    error = 0;
    EXPECT_EQ(m_net->TCPWriteIfArmed(a.id, a.record, answerA.data(), 292, 10000, &error), kTcpFailed);
    EXPECT_EQ(error, ENOTCONN);
    EXPECT_EQ(m_net->TCPWriteIfArmed(0, b.record, answerA.data(), 292, 10000, &error), kTcpFailed);
    EXPECT_EQ(m_net->TCPWriteIfArmed(b.id, nullptr, answerA.data(), 292, 10000, &error), kTcpFailed);

    // B's first frame is its own answer.
    const auto answerB = Pattern(292, 9);
    ASSERT_EQ(m_net->TCPWriteIfArmed(b.id, b.record, answerB.data(), 292, 10000, &error), 292);
    ASSERT_TRUE(RecvAll(b.client, got.data(), got.size()));
    EXPECT_EQ(got, Frame(answerB));
    close(b.client);
    EXPECT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    RecordProperty("descriptor_reused", reused ? 1 : 0);
}

// The operator's rejection ends that very connection: its client sees the end and the loss follows;
// a later client on the same record or descriptor number, and any other client, are untouched.
TEST_F(EngineFixture, ShutdownIfArmedEndsOnlyThatConnection)
{
    Asked a = Ask(*m_net, m_port, 1);
    ASSERT_NE(a.record, nullptr);
    const int socketA = a.record->Socket();
    close(a.client);
    ASSERT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost);
    Asked b = Ask(*m_net, m_port, 2);
    Asked c = Ask(*m_net, m_port, 3);
    ASSERT_NE(b.record, nullptr);
    ASSERT_NE(c.record, nullptr);
    RecordProperty("descriptor_reused", b.record->Socket() == socketA || c.record->Socket() == socketA ? 1 : 0);
    m_net->SetUserData(0xB, b.record);
    m_net->SetUserData(0xC, c.record);

    EXPECT_EQ(m_net->ShutdownIfArmed(a.id, a.record), -1); // A is gone: B and C keep their connections
    EXPECT_EQ(m_net->ShutdownIfArmed(0, b.record), -1);
    EXPECT_EQ(m_net->ShutdownIfArmed(b.id, nullptr), -1);
    EXPECT_EQ(NextEvent(*m_net, 200).result, CIOCPNet::kReadTimedOut);

    ASSERT_EQ(m_net->ShutdownIfArmed(b.id, b.record), 1);
    char byte;
    EXPECT_EQ(recv(b.client, &byte, 1, 0), 0); // B sees the end of the connection
    const EngineEvent lost = NextEvent(*m_net);
    EXPECT_EQ(lost.result, CIOCPNet::kReadConnectionLost);
    EXPECT_EQ(lost.userData, 0xBu);
    EXPECT_EQ(m_net->ShutdownIfArmed(b.id, b.record), -1);

    // C still talks both ways.
    const auto more = Frame(Pattern(30, 4));
    ASSERT_TRUE(SendAll(c.client, more.data(), more.size()));
    const EngineEvent data = NextEvent(*m_net);
    ASSERT_EQ(data.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(data.userData, 0xCu);
    const auto answer = Pattern(292, 5);
    int error = 0;
    ASSERT_EQ(m_net->TCPWriteIfArmed(c.id, c.record, answer.data(), 292, 10000, &error), 292);
    std::vector<std::uint8_t> got(296);
    ASSERT_TRUE(RecvAll(c.client, got.data(), got.size()));
    EXPECT_EQ(got, Frame(answer));
    close(b.client);
    close(c.client);
    EXPECT_EQ(NextEvent(*m_net).userData, 0xCu);
    EXPECT_EQ(Trace(), "");
}

TEST_F(EngineFixture, ArmedWriteAfterShutdownFails)
{
    Asked a = Ask(*m_net, m_port, 3);
    ASSERT_NE(a.record, nullptr);
    m_net->Shutdown();
    int error = 0;
    const std::uint8_t byte = 1;
    EXPECT_EQ(m_net->TCPWriteIfArmed(a.id, a.record, &byte, 1, 1000, &error), kTcpFailed);
    EXPECT_EQ(error, ENOTCONN);
    close(a.client);
}

} // namespace
