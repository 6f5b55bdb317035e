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
