// Stations of the pool as programs (kx_faq_mock --pool) with real clients and a real redis-server:
// a desk killed with SIGKILL while it holds a question, a front killed likewise, a client that
// leaves, Redis away at the start and during a run, and a name that is taken.
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/RedisServer.h"
#include "tests/support/WaitingClient.h"
#include "tools/FaqClient.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 15000;
constexpr const char* kPool = "m";

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class PoolMockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RedisServerInstalled()) << "redis-server is needed (scripts/kx.sh test installs it)";
        ASSERT_TRUE(redis.Start());
    }

    std::vector<std::string> Args(const std::string& name, const std::vector<std::string>& extra) const
    {
        std::vector<std::string> args = {KX_FAQ_MOCK_PATH, "--pool", "127.0.0.1:" + std::to_string(redis.Port()),
            "--pool-name", kPool, "--name", name, "--claim-seconds", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A front (with --front-only unless `alsoDesk`) on a port of its own, joined.
    std::unique_ptr<CServerProcess> Front(const std::string& name, std::uint16_t& port,
        const std::vector<std::string>& extra = {"--front-only", "--memory-limit-mb", "32"}, bool waitJoined = true)
    {
        port = FreeLoopbackPort();
        std::vector<std::string> args = extra;
        args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port)});
        auto station = std::make_unique<CServerProcess>(Args(name, args), ChildEnvironment({"KX_POOL_PASSWORD"}, {}),
            "listening on 127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(station->Ready()) << station->Output();
        if (waitJoined) {
            EXPECT_TRUE(station->WaitForOutput(std::string("joined pool ") + kPool + " as " + name))
                << station->Output();
        }
        return station;
    }

    std::unique_ptr<CServerProcess> Desk(const std::string& name, const std::vector<std::string>& rules)
    {
        std::vector<std::string> args = {"--desk-only"};
        args.insert(args.end(), rules.begin(), rules.end());
        auto station = std::make_unique<CServerProcess>(Args(name, args), ChildEnvironment({"KX_POOL_PASSWORD"}, {}),
            std::string("joined pool ") + kPool + " as " + name);
        EXPECT_TRUE(station->Ready()) << station->Output();
        return station;
    }

    // The desk that holds a question in the pool now; empty when none does.
    std::string Holder() const
    {
        const RedisReplyPtr reply
            = redis.Command({"XPENDING", std::string(kPool) + ":v1:queue", "desks", "-", "+", "1"});
        return std::string(ReplyText(ReplyAt(ReplyAt(reply.get(), 0), 1)));
    }

    long long Waiting() const
    {
        const RedisReplyPtr reply = redis.Command({"HLEN", std::string(kPool) + ":v1:index"});
        return ReplyInteger(reply.get(), -1);
    }

    bool WaitForClient(CWaitingClient& client, CWaitingClient::State state, int ms = kWaitMs)
    {
        return PollUntil([&] { return client.Poll() == state; }, ms);
    }

    CRedisServer redis;
};

TEST_F(PoolMockTest, AQuestionOfAKilledDeskGoesToAnotherDeskAfterTheClaimTime)
{
    std::uint16_t port = 0;
    auto front = Front("front", port);
    auto slow = Desk("slow", {"--answer", "slow", "--delay", "600000"});
    CWaitingClient client(port, 1, "one");
    ASSERT_TRUE(PollUntil([&] { return Holder() == "slow"; }, kWaitMs));
    auto quick = Desk("quick", {"--answer", "quick"});
    slow->Kill();
    ASSERT_TRUE(WaitForClient(client, CWaitingClient::State::Answered)) << client.Why();
    EXPECT_EQ(client.Answer(), "OK:quick");
    EXPECT_TRUE(front->WaitForOutput("answer=OK:quick desk=quick"));
    EXPECT_TRUE(PollUntil([&] { return Waiting() <= 0; }, kWaitMs));
}

TEST_F(PoolMockTest, TheQuestionsOfAKilledFrontLeaveEveryList)
{
    std::uint16_t port = 0;
    auto front = Front("front", port);
    auto desk = Desk("desk", {}); // no rule: it holds what it takes
    CWaitingClient first(port, 1, "one"), second(port, 2, "two");
    ASSERT_TRUE(PollUntil([&] { return Holder() == "desk" && Waiting() == 2; }, kWaitMs));
    // Held in Redis is not yet held at the desk: it has its question once the picture came.
    ASSERT_TRUE(desk->WaitForOutput("held, left waiting")) << desk->Output();
    front->Kill();
    EXPECT_TRUE(WaitForClient(first, CWaitingClient::State::Ended));
    EXPECT_TRUE(WaitForClient(second, CWaitingClient::State::Ended));
    ASSERT_TRUE(PollUntil([&] { return Waiting() <= 0; }, kWaitMs));
    EXPECT_TRUE(desk->WaitForOutput("gone from the pool before its answer"));
    EXPECT_TRUE(redis.Keys(std::string(kPool) + ":v1:pic:*").empty());
    desk->Stop();
    EXPECT_EQ(redis.Keys(), std::vector<std::string>());
}

TEST_F(PoolMockTest, AClientThatLeavesTakesItsQuestionOutOfThePoolAndItsDesk)
{
    std::uint16_t port = 0;
    auto front = Front("front", port);
    auto desk = Desk("desk", {});
    CWaitingClient client(port, 3, "three");
    ASSERT_TRUE(desk->WaitForOutput("held, left waiting")) << desk->Output();
    client.Leave();
    EXPECT_TRUE(desk->WaitForOutput("gone from the pool before its answer"));
    EXPECT_TRUE(
        PollUntil([&] { return Waiting() <= 0 && redis.Keys(std::string(kPool) + ":v1:pic:*").empty(); }, kWaitMs));
    EXPECT_TRUE(front->WaitForOutput("gone before its answer"));
}

TEST_F(PoolMockTest, AFrontKeepsItsMemoryLimit)
{
    // 32 MiB: two waiting questions of 12 MiB leave no room for a third until one of them goes.
    std::uint16_t port = 0;
    auto front = Front("front", port, {"--front-only", "--memory-limit-mb", "32"});
    constexpr std::size_t kBig = std::size_t {12} << 20;
    CWaitingClient first(port, 1, "one", kBig), second(port, 2, "two", kBig);
    ASSERT_TRUE(PollUntil([&] { return Waiting() == 2; }, kWaitMs));

    const int third = ConnectLoopback(port);
    ASSERT_GE(third, 0);
    fcntl(third, F_SETFL, fcntl(third, F_GETFL) | O_NONBLOCK);
    const std::vector<std::uint8_t> frame = BuildRequestFrame(3, "three", 2, std::vector<std::uint8_t>(kBig, 0x5a));
    std::size_t sent = 0;
    const auto push = [&] { // as much as the station takes now; true once all of it is sent
        while (sent < frame.size()) {
            const ssize_t n = write(third, frame.data() + sent, frame.size() - sent);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    EXPECT_FALSE(PollUntil([&] { return push() && Waiting() == 3; }, 2000)) << sent << " bytes taken";

    first.Leave();
    EXPECT_TRUE(front->WaitForOutput("tag=\"one\" type=2(其它) gone before its answer")) << front->Output();
    EXPECT_TRUE(PollUntil([&] { return push() && Waiting() == 2; }, kWaitMs)) << sent << " of " << frame.size();
    close(third);
}

TEST_F(PoolMockTest, WithoutRedisAStationAnswersItsOwnClientsAndJoinsWhenRedisReturns)
{
    redis.Stop();
    std::uint16_t port = 0;
    auto station = Front("both", port, {"--answer", "both"}, false);
    EXPECT_TRUE(station->WaitForOutput("本机单独答题"));
    CWaitingClient alone(port, 1, "alone");
    ASSERT_TRUE(WaitForClient(alone, CWaitingClient::State::Answered)) << alone.Why();
    EXPECT_TRUE(station->WaitForOutput("answer=OK:both desk=alone"));

    ASSERT_TRUE(redis.Start());
    ASSERT_TRUE(station->WaitForOutput(std::string("joined pool ") + kPool + " as both"));
    CWaitingClient pooled(port, 2, "pooled");
    ASSERT_TRUE(WaitForClient(pooled, CWaitingClient::State::Answered)) << pooled.Why();
    EXPECT_TRUE(station->WaitForOutput("answer=OK:both desk=both"));

    redis.Kill();
    EXPECT_TRUE(station->WaitForOutput("连接断开"));
    CWaitingClient again(port, 3, "again");
    ASSERT_TRUE(WaitForClient(again, CWaitingClient::State::Answered)) << again.Why();
    station->ReadAvailable();
    EXPECT_EQ(Count(station->Output(), "本机单独答题"), 2u) << station->Output(); // once per loss
    EXPECT_EQ(Count(station->Output(), "desk=alone"), 2u);
}

TEST_F(PoolMockTest, ASecondStationWithALiveStationsNameIsRefusedAtItsStart)
{
    auto first = Desk("same", {});
    const ChildOutcome second
        = RunChild(Args("same", {"--desk-only"}), ChildEnvironment({"KX_POOL_PASSWORD"}, {}), std::chrono::seconds(20));
    EXPECT_TRUE(second.Exited(1)) << second.out << second.err;
    EXPECT_NE(second.err.find("the station name is in use in the pool"), std::string::npos) << second.err;
    EXPECT_NE(second.out.find("站名same已被号池m中另一台在线的站使用"), std::string::npos) << second.out;
}

} // namespace
