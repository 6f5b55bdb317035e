// While every record holds a connection and clients wait in the listen backlog, the engine makes
// room for them: an answered connection first, then the one without a question that has been silent
// longest. A connection whose question waits is never given up.
#include "EngineTestSupport.h"
#include "Socket/TcpFrameIO.h"
#include "tests/support/Descriptors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

// A new client that has to wait in the backlog sends its question; the events until it is read:
// the user words of the connections lost meanwhile, and whether the question came.
struct Admitted {
    std::vector<std::uintptr_t> lost;
    bool read = false;
};

Admitted AdmitNewClient(CIOCPNet& net, std::uint16_t port, std::uint32_t seed, int& fd)
{
    Admitted a;
    fd = ConnectLoopback(port);
    const auto frame = Frame(Pattern(64, seed));
    if (fd < 0 || !SendAll(fd, frame.data(), frame.size()))
        return a;
    for (int events = 0; events < 8 && !a.read; ++events) {
        const EngineEvent e = NextEvent(net);
        if (e.result == CIOCPNet::kReadConnectionLost)
            a.lost.push_back(e.userData);
        else if (e.result == CIOCPNet::kReadMessage)
            a.read = e.body == Pattern(64, seed);
        else
            break;
    }
    return a;
}

TEST(EngineCapacity, AnAnsweredThenTheLongestSilentConnectionMakesRoomForWaitingClients)
{
    RaiseDescriptorLimit(8192);
    const int descriptorsBefore = OpenDescriptorCount();
    {
        // Time-outs and linger far beyond the test: only the room-making closes a connection.
        CLoopbackEngine engine([](CIOCPNet& net) {
            EngineSettings settings;
            settings.answeredLingerMs = 600000;
            net.Configure(settings);
        });
        ASSERT_TRUE(engine.Serving());
        CIOCPNet& net = engine.Net();
        constexpr int kAsking = 10;
        std::vector<int> clients;
        for (int i = 0; i < kAsking; ++i) {
            const AskedOnce asked = AskOnce(net, engine.Port(), 100, static_cast<std::uint32_t>(i));
            ASSERT_GE(asked.fd, 0) << i;
            clients.push_back(asked.fd);
            ASSERT_EQ(asked.event.result, CIOCPNet::kReadMessage) << i;
            net.SetUserData(0x500 + static_cast<std::uintptr_t>(i), asked.event.record);
        }
        const AskedOnce answered = AskOnce(net, engine.Port(), 100, 99);
        ASSERT_GE(answered.fd, 0);
        clients.push_back(answered.fd);
        ASSERT_EQ(answered.event.result, CIOCPNet::kReadMessage);
        net.SetUserData(0x600, answered.event.record);
        const auto answer = Pattern(292, 5);
        int error = 0;
        ASSERT_EQ(
            net.TCPWriteIfArmed(answered.event.socketId, answered.event.record, answer.data(), 292, 5000, &error), 292);
        std::vector<std::uint8_t> got(296);
        ASSERT_TRUE(RecvAll(answered.fd, got.data(), got.size()));
        for (int i = kAsking + 1; i < static_cast<int>(CIOCPNet::kRecords); ++i) {
            const int fd = ConnectLoopback(engine.Port());
            ASSERT_GE(fd, 0) << i;
            clients.push_back(fd);
        }
        const bool full = WaitUntil([&] {
            std::uint32_t connected = 0;
            for (std::uint32_t i = 0; i < net.RecordCount(); ++i)
                connected += net.RecordAt(i)->Socket() != BufferedSocket::kNoSocket ? 1 : 0;
            return connected == CIOCPNet::kRecords;
        });
        ASSERT_TRUE(full);

        int first = -1;
        const Admitted one = AdmitNewClient(net, engine.Port(), 1, first);
        clients.push_back(first);
        EXPECT_TRUE(one.read);
        EXPECT_EQ(one.lost, std::vector<std::uintptr_t> {0x600});
        EXPECT_TRUE(EndedByServer(answered.fd));
        int second = -1;
        const Admitted two = AdmitNewClient(net, engine.Port(), 2, second);
        clients.push_back(second);
        EXPECT_TRUE(two.read);
        EXPECT_EQ(two.lost, std::vector<std::uintptr_t> {0});

        // The questions still wait on open connections.
        for (int i = 0; i < kAsking; ++i) {
            char byte;
            EXPECT_TRUE(recv(clients[static_cast<std::size_t>(i)], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) << i;
        }
        for (int fd : clients)
            close(fd);
        engine.Stop();
        const std::string trace = engine.Trace();
        EXPECT_NE(
            trace.find("Msg: Server full. An answered connection closed for a waiting client."), std::string::npos)
            << trace;
        EXPECT_NE(trace.find("Msg: Server full. The connection silent longest, with no question, closed for a "
                             "waiting client."),
            std::string::npos)
            << trace;
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

} // namespace
