// The pool under Redis Sentinel: a primary, a replica and three sentinels on loopback; the primary
// is killed, the sentinels promote the replica, and the stations follow it.
#include "PoolFixture.h"
#include "tests/support/QtLoop.h"
#include "tests/support/RedisServer.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace kx;
using namespace kx::test;

namespace {

constexpr const char* kMaster = "kxmaster";

bool InfoSays(const CRedisServer& server, const std::string& section, const std::string& line)
{
    const RedisReplyPtr reply = server.Command({"INFO", section});
    return reply && ReplyText(reply.get()).find(line) != std::string_view::npos;
}

// A condition that asks servers, looked at every 100 ms while the Qt loop runs.
bool WaitForServers(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer since;
    since.start();
    qint64 last = -1000;
    bool held = false;
    WaitFor(
        [&] {
            if (since.elapsed() - last >= 100) {
                last = since.elapsed();
                held = done();
            }
            return held;
        },
        timeoutMs);
    return held;
}

} // namespace

TEST(PoolSentinelTest, ThePoolFollowsThePromotedReplicaAndEveryWaitingClientIsAnswered)
{
    ASSERT_TRUE(RedisServerInstalled() && RedisSentinelInstalled());
    CRedisServer primary;
    ASSERT_TRUE(primary.Start());
    CRedisServer replica(CRedisServer::Options {{}, primary.Port()});
    ASSERT_TRUE(replica.Start());
    ASSERT_TRUE(WaitForServers([&] { return InfoSays(replica, "replication", "master_link_status:up"); }, 15000));
    std::vector<std::unique_ptr<CRedisSentinel>> sentinels;
    RedisTarget target;
    target.master = kMaster;
    for (int i = 0; i < 3; ++i) {
        sentinels.push_back(std::make_unique<CRedisSentinel>(kMaster, primary.Port(), 2));
        ASSERT_TRUE(sentinels.back()->Start());
        target.sentinels.push_back({"127.0.0.1", sentinels.back()->Port()});
    }
    // Each sentinel knows the other two and the replica before anything fails.
    ASSERT_TRUE(WaitForServers(
        [&] {
            for (const auto& s : sentinels) {
                const RedisReplyPtr others = s->Command({"SENTINEL", "sentinels", kMaster});
                const RedisReplyPtr replicas = s->Command({"SENTINEL", "replicas", kMaster});
                if (ReplyCount(others.get()) != 2 || ReplyCount(replicas.get()) != 1)
                    return false;
            }
            return true;
        },
        20000));

    CTestStation front(target, "front"), desk(target, "desk", 15000, false);
    ASSERT_TRUE(front.WaitJoined() && desk.WaitJoined());
    EXPECT_EQ(front.client.Primary().port, primary.Port());
    std::vector<QuestionPtr> asked = {front.Ask(1), front.Ask(2), front.Ask(3)};
    ASSERT_TRUE(WaitFor([&] { return desk.view.Entries().size() == 3; }, kPoolWaitMs));

    primary.Kill();
    ASSERT_TRUE(WaitForServers([&] { return sentinels[0]->PrimaryPort() == replica.Port(); }, 30000));
    ASSERT_TRUE(
        WaitFor([&] { return front.joins >= 2 && desk.joins >= 2 && front.client.IsJoined() && desk.view.IsCurrent(); },
            30000));
    EXPECT_EQ(front.client.Primary().port, replica.Port());
    EXPECT_EQ(desk.client.Primary().port, replica.Port());
    ASSERT_TRUE(WaitFor([&] { return desk.view.Entries().size() == 3; }, kPoolWaitMs));

    QObject::connect(&desk.desk.desk, &CPoolDesk::Took, [&](const PoolHeld& h) {
        EXPECT_EQ(desk.desk.desk.Answer(AnswerFor(*h.question, "OK:after")), PoolEnd::Delivered);
        desk.desk.desk.Want();
    });
    desk.desk.desk.Want();
    ASSERT_TRUE(WaitFor([&] { return front.answered.size() == 3; }, kPoolWaitMs));
    for (const auto& [q, record] : front.answered)
        EXPECT_EQ(AnswerText(record), "OK:after");
}
