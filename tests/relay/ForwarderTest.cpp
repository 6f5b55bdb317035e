// The forwarder against a loopback target that answers or misbehaves: what it sends, what it brings
// back, and that every request it took ends in exactly one outcome (or none, once cancelled).
#include "relay/Forwarder.h"

#include "tests/support/AnswerServer.h"
#include "tests/support/Descriptors.h"
#include "tests/support/LoopbackSocket.h"
#include "tools/FaqClient.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen

using Bytes = std::vector<std::uint8_t>;
using Behaviour = CAnswerServer::Behaviour;

struct Outcome {
    std::uint64_t ticket;
    std::uintptr_t context;
    std::optional<ForwardFailure> failure; // empty: answered
    Bytes answer;
};

class CRecordingHandler : public CForwardHandler {
public:
    void OnForwardAnswered(std::uint64_t ticket, std::uintptr_t context, const std::uint8_t* answer) override
    {
        Add({ticket, context, std::nullopt, Bytes(answer, answer + 292)});
    }
    void OnForwardFailed(std::uint64_t ticket, std::uintptr_t context, ForwardFailure why) override
    {
        Add({ticket, context, why, {}});
    }
    // The outcomes once there are n of them; empty when they did not come in time.
    std::vector<Outcome> WaitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_outcomes.size() >= n; }))
            return {};
        return m_outcomes;
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outcomes.size();
    }

private:
    void Add(Outcome outcome)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcomes.push_back(std::move(outcome));
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Outcome> m_outcomes; // guarded by m_mutex
};

CForwarder::Settings To(std::uint16_t port, unsigned answerTimeoutMs = 20000, std::size_t maxInFlight = 512)
{
    CForwarder::Settings settings;
    settings.target.sin_family = AF_INET;
    settings.target.sin_port = htons(port);
    settings.target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    settings.answerTimeoutMs = answerTimeoutMs;
    settings.maxInFlight = maxInFlight;
    return settings;
}

Bytes Body(const Bytes& frame)
{
    return Bytes(frame.begin() + 4, frame.end());
}

struct TargetCase {
    const char* name;
    Behaviour behaviour;
    std::optional<ForwardFailure> failure; // empty: the answer comes back as the target sent it
};

class ForwarderTargetTest : public ::testing::TestWithParam<TargetCase> { };

} // namespace

TEST_P(ForwarderTargetTest, SendsTheFrameUnchangedAndReportsOneOutcome)
{
    const TargetCase& c = GetParam();
    CAnswerServer target(c.behaviour, "OK:target");
    ASSERT_TRUE(target.Listening());
    CRecordingHandler handler;
    CForwarder forwarder(To(target.Port()), handler);
    ASSERT_TRUE(forwarder.Valid());

    const Bytes frame = BuildRequestFrame(0x0A0B0C0D, "tag", 2, Bytes(3000, 0x5A));
    ASSERT_TRUE(forwarder.Submit(7, 0x1234, frame));
    const std::vector<Outcome> outcomes = handler.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].ticket, 7u);
    EXPECT_EQ(outcomes[0].context, 0x1234u);
    EXPECT_EQ(outcomes[0].failure, c.failure);
    ASSERT_EQ(target.Requests().size(), 1u);
    EXPECT_EQ(target.Requests()[0], frame);
    if (!c.failure) {
        Bytes sent = CAnswerServer::AnswerFrame(frame, "OK:target");
        if (c.behaviour == Behaviour::WrongId)
            ++sent[4]; // passed on as it came: whose answer it is, is the caller's to check
        EXPECT_EQ(outcomes[0].answer, Body(sent));
    }
    EXPECT_EQ(forwarder.InFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, ForwarderTargetTest,
    ::testing::Values(TargetCase {"answers", Behaviour::Answer, std::nullopt},
        TargetCase {"answers_in_two_pieces", Behaviour::SplitAnswer, std::nullopt},
        TargetCase {"answers_another_question", Behaviour::WrongId, std::nullopt},
        TargetCase {"closes", Behaviour::Close, ForwardFailure::Closed},
        TargetCase {"short_answer", Behaviour::ShortAnswer, ForwardFailure::BadAnswer},
        TargetCase {"byte_beyond_the_answer", Behaviour::ExtraByte, ForwardFailure::BadAnswer}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

TEST(ForwarderTest, NobodyListeningIsUnreachable)
{
    CRecordingHandler handler;
    CForwarder forwarder(To(FreeLoopbackPort()), handler);
    ASSERT_TRUE(forwarder.Submit(1, 0, BuildRequestFrame(1, "", 0, {})));
    const std::vector<Outcome> outcomes = handler.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].failure, ForwardFailure::Unreachable);
}

TEST(ForwarderTest, ATargetThatKeepsSilentTimesOutAndIsClosed)
{
    CAnswerServer target(Behaviour::Hold);
    CRecordingHandler handler;
    CForwarder forwarder(To(target.Port(), 300), handler);
    ASSERT_TRUE(forwarder.Submit(1, 0, BuildRequestFrame(1, "", 0, {})));
    const std::vector<Outcome> outcomes = handler.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].failure, ForwardFailure::TimedOut);
    EXPECT_TRUE(target.WaitUntil([&] { return target.PeerClosedWhileHeld() == 1; }));
}

// Many requests at once, each answered on its own connection: every outcome carries its own answer.
TEST(ForwarderTest, ManyRequestsAtOnceEachGetTheirOwnAnswer)
{
    constexpr int kRequests = 50;
    CAnswerServer target(Behaviour::Answer, "OK:many");
    CRecordingHandler handler;
    CForwarder forwarder(To(target.Port()), handler);
    std::vector<Bytes> frames;
    for (int i = 1; i <= kRequests; ++i) {
        frames.push_back(BuildRequestFrame(static_cast<std::uint32_t>(i), "t" + std::to_string(i), 1, Bytes(100, 1)));
        ASSERT_TRUE(forwarder.Submit(static_cast<std::uint64_t>(i), static_cast<std::uintptr_t>(i), frames.back()));
    }
    const std::vector<Outcome> outcomes = handler.WaitFor(kRequests);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kRequests));
    for (const Outcome& o : outcomes) {
        ASSERT_FALSE(o.failure.has_value());
        EXPECT_EQ(o.context, o.ticket);
        EXPECT_EQ(o.answer, Body(CAnswerServer::AnswerFrame(frames[o.ticket - 1], "OK:many")));
    }
}

// A cancelled request's connection is closed and nothing is reported for it, also when its answer
// comes afterwards; a full forwarder refuses more and takes again once room is free.
TEST(ForwarderTest, CancelClosesWithoutAnOutcomeAndTheLimitRefusesMore)
{
    const int descriptorsBefore = OpenDescriptorCount();
    {
        CAnswerServer target(Behaviour::Hold);
        CRecordingHandler handler;
        auto owned = std::make_unique<CForwarder>(To(target.Port(), 20000, 2), handler);
        CForwarder& forwarder = *owned;
        ASSERT_TRUE(forwarder.Submit(1, 0, BuildRequestFrame(1, "a", 0, {})));
        ASSERT_TRUE(forwarder.Submit(2, 0, BuildRequestFrame(2, "b", 0, {})));
        EXPECT_FALSE(forwarder.Submit(3, 0, BuildRequestFrame(3, "c", 0, {})));
        EXPECT_EQ(forwarder.InFlight(), 2u);
        ASSERT_TRUE(target.WaitUntil([&] { return target.Requests().size() == 2; }));

        forwarder.Cancel(1);
        ASSERT_TRUE(target.WaitUntil([&] { return target.PeerClosedWhileHeld() == 1; }));
        ASSERT_TRUE(target.WaitUntil([&] { return forwarder.InFlight() == 1u; }));
        ASSERT_TRUE(forwarder.Submit(3, 0, BuildRequestFrame(3, "c", 0, {})));
        ASSERT_TRUE(target.WaitUntil([&] { return target.Requests().size() == 3; }));

        target.ReleaseHeld();
        const std::vector<Outcome> outcomes = handler.WaitFor(2);
        ASSERT_EQ(outcomes.size(), 2u);
        for (const Outcome& o : outcomes) {
            EXPECT_NE(o.ticket, 1u);
            EXPECT_FALSE(o.failure.has_value());
        }

        // Requests still out when the forwarder ends are closed unreported.
        target.SetBehaviour(Behaviour::Hold);
        ASSERT_TRUE(forwarder.Submit(4, 0, BuildRequestFrame(4, "d", 0, {})));
        ASSERT_TRUE(target.WaitUntil([&] { return target.Requests().size() == 4; }));
        owned.reset();
        EXPECT_EQ(handler.Count(), 2u);
        EXPECT_TRUE(target.WaitUntil([&] { return target.PeerClosedWhileHeld() == 2; }));
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
}
