#include "platform/CompletionPort.h"
#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using kx::CCompletion;
using kx::CCompletionPort;
using kx::CPortOverlapped;
using namespace kx::test;

constexpr unsigned kWaitMs = 5000;

// Clients that are already in the backlog when the port looks are taken several per readiness: every
// waiting accept still completes once, oldest first, with its own client, and the ones beyond the
// waiting accepts stay in the backlog.
TEST(CompletionPortBacklogTest, ClientsWaitingInTheBacklogCompleteTheAcceptsInOrder)
{
    constexpr int kAccepts = 21; // more than one batch, and not a whole number of them
    constexpr int kClients = kAccepts + 2;
    CCompletionPort port;
    ASSERT_TRUE(port.Create());
    CLoopbackListener listener(64);
    ASSERT_TRUE(listener.IsListening());
    const std::uint16_t listenPort = listener.Port();
    const int listenFd = listener.Release(); // closed through the port
    ASSERT_TRUE(port.Associate(listenFd, 0));

    std::vector<int> clients;
    std::set<std::uint16_t> clientPorts;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(listenPort);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        clientPorts.insert(LocalPortOf(fd));
    }
    std::vector<CPortOverlapped> ov(kAccepts);
    std::vector<sockaddr_in> peers(kAccepts);
    for (int i = 0; i < kAccepts; ++i)
        ASSERT_TRUE(port.StartAccept(listenFd, 10 + i, 700 + i, &ov[i], &peers[i]));

    std::vector<int> accepted;
    std::set<std::uint16_t> seen;
    for (int i = 0; i < kAccepts; ++i) {
        CCompletion c;
        ASSERT_EQ(port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.error, 0);
        EXPECT_EQ(c.key, 0u);
        EXPECT_EQ(c.context, &ov[i]);
        EXPECT_EQ(c.armId, static_cast<std::uint32_t>(700 + i));
        ASSERT_GE(c.socket, 0);
        accepted.push_back(c.socket);
        const std::uint16_t peerPort = PeerPortOf(c.socket);
        EXPECT_EQ(ntohs(peers[i].sin_port), peerPort);
        EXPECT_EQ(clientPorts.count(peerPort), 1u);
        EXPECT_TRUE(seen.insert(peerPort).second);
    }
    // Each socket is registered with its own accept's key and arming id.
    for (int i = 0; i < kAccepts; ++i) {
        char buf[4];
        CPortOverlapped rov;
        ASSERT_TRUE(port.StartRecv(accepted[i], &rov, buf, sizeof buf));
        for (int fd : clients) {
            if (LocalPortOf(fd) == PeerPortOf(accepted[i])) {
                ASSERT_EQ(send(fd, "x", 1, 0), 1);
            }
        }
        CCompletion c;
        ASSERT_EQ(port.Get(kWaitMs, c), 1);
        EXPECT_EQ(c.context, &rov);
        EXPECT_EQ(c.key, static_cast<std::uintptr_t>(10 + i));
        EXPECT_EQ(c.armId, static_cast<std::uint32_t>(700 + i));
        EXPECT_EQ(c.bytes, 1u);
    }
    CCompletion c;
    EXPECT_EQ(port.Get(50, c), 0); // the last clients wait in the backlog: no accept is left for them

    for (int fd : accepted)
        port.CloseSocket(fd);
    port.CloseSocket(listenFd);
    for (int fd : clients)
        close(fd);
    port.Destroy();
}

} // namespace
