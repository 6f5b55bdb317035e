// The headless station takes no memory from the system while it serves: after a warm-up that fills
// its pools, questions keep arriving (engine, run, inbox, the answer rule, the answer written, the
// connection closed, the question let go) while every allocation of the process is counted.

#include "relay/ImageContainer.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/FlatJpeg.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tools/FaqClient.h"
#include "tools/mock/MockArguments.h"
#include "tools/mock/MockStation.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kx;

namespace {

constexpr std::size_t kAnswerFrame = 4 + 292;
constexpr std::size_t kAnswerTextAt = 4 + 4 + 32; // after the length, Id and Tag
// Longer than a short string's inline room, so that no copy of it hides there.
constexpr const char* kAnswer = "a longer answer than sixteen bytes";

// One request and the answer text its rule gives.
struct Asked {
    std::vector<std::uint8_t> frame;
    std::string answer;
};

// Clients in bursts: `burst` connections each send a request (from `asked` in turn), then each waits
// for its answer, checks it and closes. False on any failure, or when `deadline` has passed.
bool AskInBursts(std::uint16_t port, const std::vector<Asked>& asked, int rounds, int burst,
    std::chrono::steady_clock::time_point deadline)
{
    int fds[16];
    std::size_t which[16];
    std::uint8_t answer[kAnswerFrame];
    for (int round = 0; round < rounds; ++round) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        bool ok = true;
        for (int i = 0; i < burst; ++i) {
            which[i] = static_cast<std::size_t>(round + i) % asked.size();
            const std::vector<std::uint8_t>& frame = asked[which[i]].frame;
            fds[i] = test::ConnectLoopback(port);
            ok = ok && fds[i] >= 0 && test::SendAll(fds[i], frame.data(), frame.size());
        }
        for (int i = 0; i < burst; ++i) {
            const std::string& expected = asked[which[i]].answer;
            ok = ok && test::RecvAll(fds[i], answer, sizeof answer)
                && std::memcmp(answer + kAnswerTextAt, expected.c_str(), expected.size() + 1) == 0;
            if (fds[i] >= 0)
                close(fds[i]);
        }
        if (!ok)
            return false;
    }
    return true;
}

// Each rule of the station, with the questions it answers.
struct RuleCase {
    const char* name;
    std::vector<const char*> rules;
    std::vector<Asked> asked;
};

std::vector<RuleCase> Cases()
{
    // Small, middling and large payloads, each size class of them seen in the warm-up.
    std::vector<Asked> text;
    for (const std::size_t size : {100u, 20000u, 200000u})
        text.push_back(
            {BuildRequestFrame(static_cast<std::uint32_t>(size), "alloc", 1, std::vector<std::uint8_t>(size, 0x5a)),
                std::string("OK:") + kAnswer});
    const std::vector<std::uint8_t> frames[] = {test::FlatJpeg(640, 480, 0x336699)};
    const std::vector<std::uint8_t> picture = BuildImageContainer(100, frames);
    // --centre is left out: the JPEG library's header reader takes memory of its own for each picture.
    return {
        {"text", {"--answer", kAnswer}, text},
        {"option", {"--option", "2"}, {{BuildRequestFrame(7, "alloc", 1, picture), "OK:2"}}},
    };
}

void PrintTo(const RuleCase& c, std::ostream* out)
{
    *out << c.name;
}

class MockAllocationTest : public ::testing::TestWithParam<RuleCase> { };

TEST_P(MockAllocationTest, ServingTakesNoMemoryFromTheSystem)
{
    // Blocked before any thread exists, so that only the station's Serve takes it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);

    const std::uint16_t port = test::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<const char*> argv = {"kx_faq_mock", "--listen", listen.c_str()};
    argv.insert(argv.end(), GetParam().rules.begin(), GetParam().rules.end());
    MockArguments arguments;
    std::string error;
    ASSERT_TRUE(ParseMockArguments(static_cast<int>(argv.size()), argv.data(), arguments, error)) << error;
    // Its lines are written too, as the program writes them.
    std::FILE* lines = std::fopen("/dev/null", "w");
    ASSERT_NE(lines, nullptr);
    const std::vector<Asked>& asked = GetParam().asked;

    std::atomic<int> started {0}; // 1 serving, -1 could not listen
    MockCounts counts;
    std::thread station([&] {
        CMockStation mock(arguments, lines);
        if (!mock.Start()) {
            started.store(-1);
            return;
        }
        started.store(1);
        mock.Serve(stop);
        mock.Stop();
        counts = mock.Counts();
    });
    const bool serving = test::PollUntil([&] { return started.load() != 0; }, 20000) && started.load() == 1;

    constexpr int kWarmUpRounds = 60;
    constexpr int kWarmUpBurst = 8; // more at once than measured, so the pools are filled to what follows
    constexpr int kRounds = 150;
    constexpr int kBurst = 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const bool warmedUp = serving && AskInBursts(port, asked, kWarmUpRounds, kWarmUpBurst, deadline);
    const long before = test::AllocationCount();
    const bool served = warmedUp && AskInBursts(port, asked, kRounds, kBurst, deadline);
    const long after = test::AllocationCount();

    pthread_kill(station.native_handle(), SIGUSR1);
    station.join();
    std::fclose(lines);

    ASSERT_TRUE(serving);
    ASSERT_TRUE(warmedUp);
    ASSERT_TRUE(served);
    EXPECT_GT(before, 0) << "the counter sees start-up";
    EXPECT_EQ(after - before, 0) << "allocations while serving " << kRounds * kBurst << " questions";
    EXPECT_EQ(counts.questions, kWarmUpRounds * kWarmUpBurst + kRounds * kBurst);
    EXPECT_EQ(counts.answered, counts.questions);
}

INSTANTIATE_TEST_SUITE_P(EachRule, MockAllocationTest, ::testing::ValuesIn(Cases()),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

} // namespace
