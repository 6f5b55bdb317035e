// A chaos run of the pool, bounded in count and time: clients against 2 fronts and 3 desks
// (kx_faq_mock --pool), while desks and fronts are killed with SIGKILL and started again at random,
// clients leave at random, and Redis is restarted once. Every client that stayed gets exactly its own
// answer or sees its connection end, no answer comes twice, and nothing is left in Redis.
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/RedisServer.h"
#include "tests/support/WaitingClient.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <thread>

using namespace kx;
using namespace kx::test;

namespace {

constexpr const char* kPool = "chaos";
constexpr int kRounds = 16; // rounds of 250 ms, each with new clients and maybe one blow
constexpr int kClientsPerRound = 5;

class CChaos {
public:
    explicit CChaos(CRedisServer& redis)
        : m_redis(redis)
    {
    }

    std::unique_ptr<CServerProcess> Start(
        const std::string& name, const std::vector<std::string>& extra, const std::string& ready)
    {
        std::vector<std::string> args = {KX_FAQ_MOCK_PATH, "--pool", "127.0.0.1:" + std::to_string(m_redis.Port()),
            "--pool-name", kPool, "--name", name, "--claim-seconds", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<CServerProcess>(args, ChildEnvironment({"KX_POOL_PASSWORD"}, {}), ready);
    }

    struct Front {
        std::string name;
        std::uint16_t port = 0;
        std::unique_ptr<CServerProcess> process;
    };

    void StartFront(Front& front)
    {
        front.name = "front" + std::to_string(++m_started);
        front.port = FreeLoopbackPort();
        front.process = Start(front.name, {"--listen", "127.0.0.1:" + std::to_string(front.port), "--front-only"},
            "listening on 127.0.0.1:" + std::to_string(front.port));
    }

    std::unique_ptr<CServerProcess> StartDesk()
    {
        const std::string name = "desk" + std::to_string(++m_started);
        // Each answer takes a moment, as an operator's does, so that questions wait and move.
        return Start(name, {"--desk-only", "--answer", name, "--delay", "150"},
            std::string("joined pool ") + kPool + " as " + name);
    }

private:
    CRedisServer& m_redis;
    int m_started = 0; // names are never used twice: a killed station's name is taken a while
};

long long Reply(const CRedisServer& redis, const std::vector<std::string>& command)
{
    const RedisReplyPtr reply = redis.Command(command);
    return ReplyInteger(reply.get(), -1);
}

} // namespace

TEST(PoolChaosTest, EveryClientThatStaysGetsItsOwnAnswerOnceOrSeesItsConnectionEnd)
{
    ASSERT_TRUE(RedisServerInstalled());
    CRedisServer redis;
    ASSERT_TRUE(redis.Start());
    CChaos chaos(redis);
    std::vector<CChaos::Front> fronts(2);
    for (CChaos::Front& f : fronts) {
        chaos.StartFront(f);
        ASSERT_TRUE(f.process->Ready()) << f.process->Output();
    }
    std::vector<std::unique_ptr<CServerProcess>> desks;
    for (int i = 0; i < 3; ++i) {
        desks.push_back(chaos.StartDesk());
        ASSERT_TRUE(desks.back()->Ready()) << desks.back()->Output();
    }

    std::mt19937 random(20231216);
    std::vector<std::unique_ptr<CWaitingClient>> clients;
    std::vector<bool> left;
    bool redisRestarted = false;
    int blows = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kClientsPerRound; ++i) {
            const CChaos::Front& f = fronts[random() % fronts.size()];
            const auto n = static_cast<std::uint32_t>(clients.size());
            clients.push_back(std::make_unique<CWaitingClient>(f.port, 1000 + n, "c" + std::to_string(n)));
            left.push_back(false);
        }
        if (random() % 6 == 0) { // a client gives up
            const std::size_t who = random() % clients.size();
            clients[who]->Leave();
            left[who] = true;
        }
        if (round % 2 == 1) {
            if (random() % 2 == 0) { // a desk dies and another comes
                auto& d = desks[random() % desks.size()];
                d->Kill();
                d = chaos.StartDesk();
            } else { // a front dies (its clients' connections end) and comes back on another port
                CChaos::Front& f = fronts[random() % fronts.size()];
                f.process->Kill();
                chaos.StartFront(f);
            }
            ++blows;
        }
        if (round == kRounds / 2 && !redisRestarted) {
            redis.Kill();
            ASSERT_TRUE(redis.Start());
            redisRestarted = true;
        }
        for (auto& f : fronts)
            f.process->ReadAvailable();
        for (auto& d : desks)
            d->ReadAvailable();
        for (auto& c : clients)
            c->Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(redisRestarted);

    // Everyone who stayed hears something, and only their own answer.
    const bool settled = PollUntil(
        [&] {
            for (auto& f : fronts)
                f.process->ReadAvailable();
            for (auto& d : desks)
                d->ReadAvailable();
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (!left[i] && clients[i]->Poll() == CWaitingClient::State::Waiting)
                    return false;
            return true;
        },
        40000);
    EXPECT_TRUE(settled);
    int answered = 0, ended = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (left[i])
            continue;
        const CWaitingClient::State state = clients[i]->GetState();
        EXPECT_NE(state, CWaitingClient::State::Failed) << "client " << i << ": " << clients[i]->Why();
        EXPECT_NE(state, CWaitingClient::State::Waiting) << "client " << i;
        answered += state == CWaitingClient::State::Answered ? 1 : 0;
        ended += state == CWaitingClient::State::Ended ? 1 : 0;
        if (state == CWaitingClient::State::Answered) {
            EXPECT_EQ(clients[i]->Answer().substr(0, 7), "OK:desk") << clients[i]->Answer();
        }
    }
    std::printf("clients=%zu answered=%d ended=%d blows=%d\n", clients.size(), answered, ended, blows);
    EXPECT_GT(answered, static_cast<int>(clients.size()) / 2) << "ended " << ended << " blows " << blows;
    // A second answer would have reached its client by now, had one been sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!left[i]) {
            EXPECT_NE(clients[i]->Poll(), CWaitingClient::State::Failed) << "client " << i << ": " << clients[i]->Why();
        }
    }

    // Nothing is left: questions at once, and every key once the stations have left and the names
    // of the killed ones have run out.
    const std::string prefix = std::string(kPool) + ":v1:";
    EXPECT_TRUE(PollUntil([&] { return Reply(redis, {"HLEN", prefix + "index"}) == 0; }, 15000));
    EXPECT_TRUE(PollUntil(
        [&] {
            return Reply(redis, {"ZCARD", prefix + "desks"}) == 3 && Reply(redis, {"ZCARD", prefix + "fronts"}) == 2;
        },
        15000));
    for (auto& f : fronts)
        f.process->Stop();
    for (auto& d : desks)
        d->Stop();
    EXPECT_TRUE(PollUntil([&] { return redis.DbSize() == 0; }, 10000)) << redis.Keys().size();
}
