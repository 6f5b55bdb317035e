// The server run's part of the answer journal, with a real journal file and clients and a splitting
// target on 127.0.0.1: each question goes on record when it arrives, its id travels with it to the
// list (also when a failing target gives it back), and the ends the list never sees are
// recorded by the run: answered by the target, the client gone while the target had it, the server
// stopped with it attached.
#include "journal/Journal.h"
#include "relay/QuestionSink.h"
#include "relay/ServerRun.h"
#include "relay/SplitTarget.h"
#include "tests/support/AnswerServer.h"
#include "tests/support/JournalRows.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tools/FaqClient.h"

#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen

// Takes what the run hands over, keeping each question's journal id.
class CIdList : public CQuestionSink {
public:
    bool Arrived(QuestionPtr question) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(question->journalId);
        return true;
    }
    void Gone(QuestionId) override { }
    std::vector<std::int64_t> Ids() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::int64_t> m_ids;
};

bool WaitFor(const std::function<bool()>& done)
{
    return PollUntil(done, kWaitMs);
}

enum class Step { None, ClientLeaves, Stop };

struct JournalCase {
    const char* name;
    std::optional<CAnswerServer::Behaviour> target; // none: no splitting
    bool listed; // the question reaches the waiting list (with its journal id)
    Step step; // what the test does then
    const char* outcome;
    const char* answer;
    bool forwardedTo; // forwarded_to names the target
};

void PrintTo(const JournalCase& c, std::ostream* out)
{
    *out << c.name;
}

class ServerRunJournalTest : public ::testing::TestWithParam<JournalCase> {
protected:
    CIdList m_list;
};

} // namespace

TEST_P(ServerRunJournalTest, EachQuestionIsOnRecordWithTheEndTheRunSaw)
{
    const JournalCase& c = GetParam();
    CTempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    JournalSettings settings;
    settings.folder = folder.Path();
    CJournal journal(settings);

    std::optional<CAnswerServer> target;
    if (c.target)
        target.emplace(*c.target, "OK:far");
    const std::uint16_t targetPort = target ? target->Port() : 0;
    std::optional<CServerRun> run(std::in_place, m_list);
    run->SetJournal(&journal);
    if (target) {
        SplitSettings split;
        split.enabled = true;
        split.threshold = 0;
        split.host = "127.0.0.1";
        split.port = target->Port();
        split.answerTimeoutMs = 20000;
        run->SetSplit(split);
    }
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(run->Start("127.0.0.1", port), 1);

    constexpr std::uint32_t kClientId = 4242;
    const std::vector<std::uint8_t> frame = BuildRequestFrame(kClientId, "tag", 1, std::vector<std::uint8_t>(20, 7));
    int client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, frame.data(), frame.size()));
    const std::uint16_t clientPort = LocalPortOf(client);
    const std::string where = " FROM questions WHERE client_id = " + std::to_string(kClientId);
    auto committed = [&] { return journal.Flush(kWaitMs); };

    if (c.listed) {
        ASSERT_TRUE(WaitFor([&] { return m_list.Ids().size() == 1; }));
        ASSERT_TRUE(committed());
        EXPECT_EQ(m_list.Ids()[0], JournalQueryInt(journal.Path(), "SELECT id" + where));
    }
    if (c.target && *c.target == CAnswerServer::Behaviour::Answer) {
        std::vector<std::uint8_t> answer(4 + kAnswerRecordSize);
        ASSERT_TRUE(RecvAll(client, answer.data(), answer.size()));
    }
    if (c.target && *c.target == CAnswerServer::Behaviour::Hold) {
        ASSERT_TRUE(WaitFor([&] { return run->OutWithTargetCount() == 1; }));
    }
    if (c.step == Step::ClientLeaves) {
        close(client);
        client = -1;
    }
    if (c.step == Step::Stop)
        run->Stop();
    ASSERT_TRUE(
        WaitFor([&] { return committed() && !JournalQueryText(journal.Path(), "SELECT outcome" + where).empty(); }));
    if (client >= 0)
        close(client);
    run.reset();
    target.reset();

    EXPECT_EQ(JournalQueryInt(journal.Path(), "SELECT count(*) FROM questions"), 1);
    EXPECT_EQ(JournalQueryText(journal.Path(), "SELECT outcome" + where), c.outcome);
    EXPECT_EQ(JournalQueryText(journal.Path(), "SELECT answer" + where), c.answer);
    EXPECT_EQ(JournalQueryText(journal.Path(), "SELECT forwarded_to" + where),
        c.forwardedTo ? "127.0.0.1:" + std::to_string(targetPort) : std::string());
    EXPECT_EQ(JournalQueryInt(journal.Path(), "SELECT arrived_ms <= ended_ms AND shown_ms IS NULL" + where), 1);
    EXPECT_EQ(JournalQueryText(journal.Path(), "SELECT client" + where), "127.0.0.1:" + std::to_string(clientPort));
    EXPECT_EQ(JournalQueryText(journal.Path(), "SELECT tag" + where), "tag");
    EXPECT_EQ(JournalQueryInt(journal.Path(), "SELECT type" + where), 1);
    EXPECT_EQ(JournalQueryInt(journal.Path(), "SELECT bytes" + where), 20);
}

INSTANTIATE_TEST_SUITE_P(Ends, ServerRunJournalTest,
    ::testing::Values(JournalCase {"AnsweredByTheTarget", CAnswerServer::Behaviour::Answer, false, Step::None,
                          "forwarded", "OK:far", true},
        JournalCase {"ClientLeavesWhileTheTargetHasIt", CAnswerServer::Behaviour::Hold, false, Step::ClientLeaves,
            "gone", "", false},
        JournalCase {
            "StoppedWhileTheTargetHasIt", CAnswerServer::Behaviour::Hold, false, Step::Stop, "stopped", "", false},
        JournalCase {
            "GivenBackByTheTargetThenStopped", CAnswerServer::Behaviour::Close, true, Step::Stop, "stopped", "", false},
        JournalCase {"ListedThenStopped", std::nullopt, true, Step::Stop, "stopped", "", false}),
    [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.name); });
