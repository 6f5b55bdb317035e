// More message bytes than the body pool holds arrive at once: connections wait for memory instead of
// being reset, and every message is delivered whole.
#include "EngineTestSupport.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

using namespace kx;
using namespace kx::test;

namespace {

// With 1 MiB bodies, a pool of 64 MiB would give kClients = 64 + 16 = 80, so at least 16 bodies
// cannot be held at the same time.
constexpr std::uint32_t kBodySize = 1024 * 1024;
// More clients than the pool has room for bodies of kBodySize.
constexpr int kClients = static_cast<int>(std::uint64_t {CReadQueue::kBodyUnitsPerItem} * CIOCPNet::kReadQueueItems
                             * CReadQueue::kBodyUnit / kBodySize)
    + 16;

// Sends one frame on each socket (non-blocking, all at once) until everything is out, a send fails or
// `boundMs` passed; the number of frames sent whole.
int SendFrames(const std::vector<int>& sockets, const std::vector<std::vector<std::uint8_t>>& frames, int boundMs,
    const std::atomic<bool>& stop)
{
    // sent[i] counts the bytes of frames[i] already out. failed[i] takes a socket out of polling
    // after a hard send error.
    std::vector<std::size_t> sent(sockets.size(), 0);
    std::vector<bool> failed(sockets.size(), false);
    // Non-blocking, so a socket whose peer has stopped reading returns EAGAIN instead of stalling
    // sends on all the others.
    for (int fd : sockets)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int done = 0;
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!failed[i] && sent[i] < frames[i].size()) {
                waiting.push_back(pollfd {sockets[i], POLLOUT, 0});
                index.push_back(i);
            }
        // Every frame is out or its socket failed, so there is nothing left to poll.
        if (waiting.empty())
            break;
        // The 50 ms bound keeps stop and the deadline checked while no socket is writable, as when
        // the engine has paused reading.
        if (poll(waiting.data(), waiting.size(), 50) <= 0)
            continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (!waiting[k].revents)
                continue;
            const std::size_t i = index[k];
            const ssize_t n = send(sockets[i], frames[i].data() + sent[i], frames[i].size() - sent[i], MSG_NOSIGNAL);
            // EAGAIN means the buffer filled between poll and send, so the socket is retried next
            // round. Any other error drops the socket, and its frame never counts as done.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                failed[i] = true;
            else if (n > 0 && (sent[i] += static_cast<std::size_t>(n)) == frames[i].size())
                ++done;
        }
    }
    return done;
}

TEST_F(EngineFixture, BurstLargerThanTheBodyPoolIsDeliveredWithoutAReset)
{
    std::vector<int> clients;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
        std::vector<std::uint8_t> body = Pattern(kBodySize, static_cast<std::uint32_t>(i));
        // The first four bytes become the client's index, so take() can tell the sender whatever
        // order messages arrive in.
        std::memcpy(body.data(), &i, sizeof i);
        frames.push_back(Frame(body));
    }
    std::atomic<bool> stop {false};
    std::atomic<int> sentWhole {0};
    // The sender needs its own thread because the test thread must read while frames are still
    // going out.
    std::thread sender([&] { sentWhole.store(SendFrames(clients, frames, 60000, stop)); });

    // The first messages are held until others have had to wait for memory.
    std::vector<EngineRead> held;
    // Messages read here are kept, not released. Their body units stay in use until some
    // connection has to wait for memory.
    const bool waited = WaitUntil([&] {
        EngineRead read;
        if (read.From(*m_net, 10) == CIOCPNet::kReadMessage)
            held.push_back(read);
        return m_net->ReadQueue().WaitingForBody() > 0;
    });
    EXPECT_TRUE(waited);
    std::vector<int> seen(kClients, 0);
    int losses = 0;
    auto take = [&](const std::uint8_t* body, std::uint32_t length) {
        int who = -1;
        if (length == kBodySize)
            std::memcpy(&who, body, sizeof who);
        if (who < 0 || who >= kClients) {
            ADD_FAILURE() << "a message of " << length << " bytes";
            return;
        }
        std::vector<std::uint8_t> expected = Pattern(kBodySize, static_cast<std::uint32_t>(who));
        std::memcpy(expected.data(), &who, sizeof who);
        EXPECT_EQ(std::memcmp(body, expected.data(), kBodySize), 0) << who;
        ++seen[static_cast<std::size_t>(who)];
    };
    // Releasing the held items gives their body memory back, which lets the waiting connections go
    // on.
    for (EngineRead& read : held) {
        take(read.body, read.length);
        m_net->ReleaseRead(read.item);
    }
    int messages = static_cast<int>(held.size());
    // Each client sends one message. Any other event counts as a loss, and any result other than a
    // lost connection, such as a time-out, ends the loop.
    while (messages < kClients) {
        const EngineEvent e = NextEvent(*m_net);
        if (e.result == CIOCPNet::kReadMessage) {
            take(e.body.data(), static_cast<std::uint32_t>(e.body.size()));
            ++messages;
        } else {
            ++losses;
            if (e.result != CIOCPNet::kReadConnectionLost)
                break;
        }
    }
    // Stop ends the sender even if frames remain, so join does not wait out the 60 s bound.
    stop.store(true);
    sender.join();
    EXPECT_EQ(losses, 0);
    EXPECT_EQ(sentWhole.load(), kClients);
    // Each index seen exactly once: none lost, none delivered twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kClients);
    // Nobody was reset or closed: every client still waits for its answer.
    int open = 0;
    for (int fd : clients) {
        char byte;
        // Only EAGAIN counts as open. A recv returning 0 would mean the server closed, and a reset
        // gives a different error.
        open += recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
    }
    EXPECT_EQ(open, kClients);
    EXPECT_EQ(m_net->ReadQueue().WaitingForBody(), 0u);
    for (int fd : clients)
        close(fd);
    // Closing the clients yields exactly one loss per record that served them.
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost) << i;
    EXPECT_EQ(m_net->ReadQueue().BodyUnitsInUse(), 0u);
    EXPECT_EQ(Trace(), "");
}

} // namespace
