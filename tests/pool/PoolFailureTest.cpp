// The pool when things fail, in this program against real redis-servers: Redis restarted, away at
// the start, a desk that stops renewing, a failover under sentinels.
#include "PoolFixture.h"
#include "tests/support/QtLoop.h"
#include "tests/support/RedisServer.h"

#include <gtest/gtest.h>

using namespace kx;
using namespace kx::test;

TEST(PoolFailureTest, RedisRestartedLosesNothingAClientWaitsFor)
{
    ASSERT_TRUE(RedisServerInstalled());
    CRedisServer redis;
    ASSERT_TRUE(redis.Start());
    CTestStation front(LoopbackTarget(redis.Port()), "front"), a(LoopbackTarget(redis.Port()), "a");
    ASSERT_TRUE(front.WaitJoined() && a.WaitJoined());
    std::vector<QuestionPtr> asked = {front.Ask(1), front.Ask(2), front.Ask(3)};
    a.desk.desk.Want();
    ASSERT_TRUE(WaitFor([&] { return !a.desk.Shown().empty(); }, kPoolWaitMs));

    redis.Kill();
    ASSERT_TRUE(WaitFor([&] { return front.lefts == 1 && a.lefts == 1; }, kPoolWaitMs));
    EXPECT_TRUE(front.Logged("连接断开"));
    const QuestionPtr askedAlone = front.Ask(4);
    asked.push_back(askedAlone);
    ASSERT_TRUE(redis.Start());

    // The front publishes again what it holds; the view has all four.
    ASSERT_TRUE(WaitFor([&] { return front.republishes >= 2 && a.view.Entries().size() == 4; }, kPoolWaitMs));
    // The desk that held one when Redis went lost it with Redis; it answers whatever it holds now.
    QObject::connect(&a.desk.desk, &CPoolDesk::Took, [&](const PoolHeld& h) {
        a.desk.desk.Answer(AnswerFor(*h.question, "OK:a"));
        a.desk.desk.Want();
    });
    if (QuestionPtr q = a.desk.Holding()) {
        if (a.desk.desk.Answer(AnswerFor(*q, "OK:a")) != PoolEnd::Delivered)
            a.desk.desk.Want();
        else
            a.desk.desk.Want();
    } else {
        a.desk.desk.Want();
    }
    ASSERT_TRUE(WaitFor([&] { return front.answered.size() == 4; }, kPoolWaitMs));
    RunEventsFor(300);
    EXPECT_EQ(front.answered.size(), 4u);
    EXPECT_EQ(front.front.Count(), 0);
}

TEST(PoolFailureTest, StationsStartAloneWithoutRedisAndJoinWhenItComes)
{
    ASSERT_TRUE(RedisServerInstalled());
    CRedisServer redis; // not started yet
    CTestStation front(LoopbackTarget(redis.Port()), "front");
    ASSERT_TRUE(WaitFor([&] { return front.client.GetState() == CPoolClient::State::Alone; }, kPoolWaitMs));
    const QuestionPtr q = front.Ask(9);
    RunEventsFor(500); // several attempts
    EXPECT_EQ(std::count_if(front.log.begin(), front.log.end(),
                  [](const std::string& line) { return line.find("本机单独答题") != std::string::npos; }),
        1);
    ASSERT_TRUE(redis.Start());
    ASSERT_TRUE(front.WaitJoined());
    EXPECT_TRUE(front.Logged("已连接"));
    ASSERT_TRUE(WaitFor([&] { return front.view.Entries().size() == 1; }, kPoolWaitMs));
    EXPECT_EQ(front.view.Entries()[0].qkey, front.front.KeyOf(q->id));
}

TEST(PoolFailureTest, AQuestionOfADeskThatStopsRenewingGoesToAnotherAfterTheClaimTime)
{
    ASSERT_TRUE(RedisServerInstalled());
    CRedisServer redis;
    ASSERT_TRUE(redis.Start());
    const int claimMs = 2000;
    CTestStation front(LoopbackTarget(redis.Port()), "front", claimMs);
    CTestStation other(LoopbackTarget(redis.Port()), "other", claimMs, false);
    auto dyingClient = std::make_unique<CPoolClient>(TestConfig(LoopbackTarget(redis.Port()), "dying", claimMs, false));
    dyingClient->SetLog([](const std::string&) {});
    auto dying = std::make_unique<CTestDesk>(*dyingClient, "dying");
    dyingClient->Start();
    ASSERT_TRUE(front.WaitJoined() && other.WaitJoined());
    ASSERT_TRUE(WaitFor([&] { return dyingClient->IsJoined(); }, kPoolWaitMs));
    const QuestionPtr q = front.Ask(5);
    dying->desk.Want();
    ASSERT_TRUE(WaitFor([&] { return !dying->Shown().empty(); }, kPoolWaitMs));
    other.desk.desk.Want();
    // A slow operator keeps it: longer than the claim time while the desk renews.
    RunEventsFor(claimMs + 1000);
    EXPECT_EQ(dying->Shown(), front.front.KeyOf(q->id));
    EXPECT_TRUE(other.desk.Shown().empty());

    // The desk goes silent without giving anything back, as a killed one does.
    dying.reset();
    dyingClient.reset();
    ASSERT_TRUE(WaitFor([&] { return other.desk.Shown() == front.front.KeyOf(q->id); }, claimMs + 5000));
    EXPECT_EQ(other.desk.desk.Answer(AnswerFor(*q, "OK:other")), PoolEnd::Delivered);
    ASSERT_TRUE(WaitFor([&] { return front.answered.size() == 1; }, kPoolWaitMs));
}
