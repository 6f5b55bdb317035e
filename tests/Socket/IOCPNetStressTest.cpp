/*
 * Six client threads connect to the engine for three seconds, each time picking a random action:
 * ask and wait, send and close or reset, send half a frame, or connect and reset. The test thread
 * is the reader. It checks that each message arrived on its own connection's record. Then it
 * either closes the connection, answers it with TCPWrite, or answers it with Write, attaching the
 * request tag as the user word. Every attached tag must come back once with a loss, and every
 * answer must carry the client's own tag. At the end no read items, body units or descriptors may
 * remain.
 */
#include "EngineTestSupport.h"
#include "Socket/TcpFrameIO.h"
#include "tests/support/Descriptors.h"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

using namespace kx;
using namespace kx::test;

namespace {

constexpr std::uint32_t kAnswerSize = 292;

// Request body: a tag unique to the connection and the client's own port, so the reader can check
// that the message came in on the record of that very connection.
struct Request {
    // The seed fills the high 32 bits and the count the low ones. Seeds start at 1, so a tag is
    // never 0, the value the reader treats as malformed and as no user word.
    std::uint64_t tag;
    std::uint16_t clientPort;
};

// Count is not an action. It is the modulus that picks one of the five real ones.
enum class Action { AskAndWait, SendAndClose, SendAndReset, HalfFrameAndClose, ConnectAndReset, Count };

struct Tally {
    std::atomic<int> answered {0};
    std::atomic<int> wrongAnswers {0};
    std::atomic<int> connections {0};
};

void RunClient(std::uint16_t port, std::uint32_t seed, std::chrono::steady_clock::time_point until, Tally& tally)
{
    std::mt19937 rng(seed);
    for (std::uint64_t n = 0; n < 100000 && std::chrono::steady_clock::now() < until; ++n) {
        // A failed connect is skipped; the loop still ends at `until` or after 100000 tries.
        const int fd = ConnectLoopback(port, 3000);
        if (fd < 0)
            continue;
        tally.connections.fetch_add(1);
        const Request request {(std::uint64_t {seed} << 32) | n, LocalPortOf(fd)};
        std::uint8_t frame[4 + sizeof(Request)];
        const std::uint32_t length = sizeof(Request);
        std::memcpy(frame, &length, 4);
        std::memcpy(frame + 4, &request, sizeof request);
        // Each client's generator is seeded with its own seed, so a given client repeats the same
        // action sequence.
        switch (static_cast<Action>(rng() % static_cast<unsigned>(Action::Count))) {
        case Action::AskAndWait: {
            if (!SendAll(fd, frame, sizeof frame))
                break;
            std::uint8_t answer[4 + kAnswerSize];
            // The reader either answers or closes the connection; an answer must be ours.
            if (RecvAll(fd, answer, sizeof answer)) {
                std::uint64_t tag;
                // The tag is read from the first eight bytes after the four-byte length word.
                std::memcpy(&tag, answer + 4, sizeof tag);
                if (tag == request.tag)
                    tally.answered.fetch_add(1);
                else
                    tally.wrongAnswers.fetch_add(1);
            }
            break;
        }
        case Action::SendAndClose:
            SendAll(fd, frame, sizeof frame);
            break;
        case Action::SendAndReset:
            SendAll(fd, frame, sizeof frame);
            // ResetClose closes the descriptor itself, so continue skips the close below.
            ResetClose(fd);
            continue;
        case Action::HalfFrameAndClose:
            // The length word plus between 0 and 11 body bytes: the frame is never complete.
            SendAll(fd, frame, 4 + rng() % sizeof(Request));
            break;
        default:
            ResetClose(fd);
            continue;
        }
        close(fd);
    }
}

TEST(EngineStress, RandomClientsWhileTheReaderClosesAndRearmsRecords)
{
    const int descriptorsBefore = OpenDescriptorCount();
    {
        CLoopbackEngine engine;
        ASSERT_TRUE(engine.Serving());
        CIOCPNet& net = engine.Net();
        const std::uint16_t port = engine.Port();

        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        Tally tally;
        std::atomic<bool> clientsDone {false};
        std::vector<std::thread> clients;
        for (std::uint32_t t = 1; t <= 6; ++t)
            clients.emplace_back(RunClient, port, t, until, std::ref(tally));

        // Reader: one question per connection, answered through the engine or with TCPWrite, or the
        // connection closed by the reader itself.
        std::set<std::uint64_t> live; // tags attached as user words and not yet reported lost
        int unexpected = 0, wrongConnection = 0, doubleLoss = 0, messages = 0, losses = 0, readerCloses = 0;
        std::mt19937 rng(99);
        auto quietSince = std::chrono::steady_clock::now();
        for (;;) {
            EngineRead read;
            // The 50 ms bound produces the time-outs that drive the shutdown steps below.
            const int r = read.From(net, 50);
            const std::uintptr_t user = read.userData;
            const auto now = std::chrono::steady_clock::now();
            if (r == CIOCPNet::kReadTimedOut) {
                // Once the clients are joined, 500 ms without any event means every pending loss
                // has been delivered.
                if (clientsDone.load() && now - quietSince > std::chrono::milliseconds(500))
                    break;
                if (!clientsDone.load() && now > until + std::chrono::seconds(10))
                    break; // bound: clients should long be done
                // The clients are joined from the reader loop, once the deadline has passed, and
                // the quiet timer restarts.
                if (!clientsDone.load() && now > until) {
                    for (auto& c : clients)
                        c.join();
                    clients.clear();
                    clientsDone.store(true);
                    quietSince = now;
                }
                continue;
            }
            quietSince = now;
            if (r == CIOCPNet::kReadConnectionLost) {
                ++losses;
                // A user word of 0 means no tag was attached. A tag that was never inserted, or
                // was already erased, counts as a double loss.
                if (user != 0 && live.erase(user) != 1)
                    ++doubleLoss;
                continue;
            }
            if (r != CIOCPNet::kReadMessage) {
                ++unexpected;
                continue;
            }
            ++messages;
            Request request {};
            // The length is checked before the copy, so a body of another size is never read as a
            // Request.
            const bool wellFormed = read.length == sizeof(Request);
            if (wellFormed)
                std::memcpy(&request, read.body, sizeof request);
            // The request is already copied, so the item goes back before the checks.
            net.ReleaseRead(read.item);
            // Each connection sends at most one request. A record that already carries a user
            // word, or a peer port that differs, means the message reached the wrong record.
            if (!wellFormed || request.clientPort != read.record->PeerPort() || user != 0 || request.tag == 0) {
                ++wrongConnection;
                continue;
            }
            std::uint8_t answer[kAnswerSize] = {};
            std::memcpy(answer, &request.tag, sizeof request.tag);
            // A quarter of the messages close the connection, a quarter go through TCPWrite on the
            // raw socket, and half go through the engine's Write.
            switch (rng() % 4) {
            case 0:
                // No tag is attached, so this connection's loss, if reported, is not expected in
                // live.
                net.CloseBufferedSocket(read.socketId, read.record, nullptr);
                ++readerCloses;
                break;
            case 1: {
                int error = 0;
                TCPWrite(read.record->Socket(), answer, kAnswerSize, 1000, &error);
                net.SetUserData(static_cast<std::uintptr_t>(request.tag), read.record);
                live.insert(request.tag);
                break;
            }
            default:
                net.Write(read.socketId, read.record, answer, kAnswerSize);
                net.SetUserData(static_cast<std::uintptr_t>(request.tag), read.record);
                live.insert(request.tag);
                break;
            }
        }
        for (auto& c : clients)
            c.join();

        EXPECT_EQ(unexpected, 0);
        EXPECT_EQ(wrongConnection, 0);
        EXPECT_EQ(doubleLoss, 0);
        EXPECT_EQ(tally.wrongAnswers.load(), 0);
        // Every tagged connection must have been reported lost by the time the reader stops.
        EXPECT_TRUE(live.empty()) << live.size() << " connections never reported lost";
        EXPECT_GT(tally.answered.load(), 0);
        EXPECT_GT(readerCloses, 0);
        EXPECT_EQ(net.ReadQueue().ItemsInUse(), 0u);
        EXPECT_EQ(net.ReadQueue().BodyUnitsInUse(), 0u);
        engine.Stop();
        EXPECT_EQ(engine.Trace(), "");
        std::printf("connections=%d messages=%d losses=%d answered=%d reader_closes=%d\n", tally.connections.load(),
            messages, losses, tally.answered.load(), readerCloses);
    }
    // Checked after the engine's scope ends, so its destruction must have closed every descriptor
    // it opened.
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}

} // namespace
