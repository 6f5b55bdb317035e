// The journal as the station uses it: reports in, rows out, on a real SQLite file.

#include "journal/Journal.h"

#include "journal/JournalSchema.h"
#include "journal/JournalTime.h"
#include "tests/journal/JournalTestSupport.h"
#include "tests/journal/NoFileOverride.h"
#include "tests/journal/NoticeLog.h"
#include "tests/support/Descriptors.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempFolder.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace kx;
using namespace kx::test;

namespace {

using Kind = JournalNotice::Kind;

// Builds an arrival with fixed details. The tag mixes non-ASCII text, a comma and quotes, so the
// stored column can be compared byte for byte against it.
JournalArrival Arrival(std::int64_t arrivedMs, std::uint32_t type = 0)
{
    JournalArrival arrival;
    arrival.arrivedMs = arrivedMs;
    arrival.type = type;
    arrival.client = "127.0.0.1:50001";
    arrival.clientId = 77;
    arrival.tag = "标签,\"x\"";
    arrival.frames = 3;
    arrival.bytes = 4096;
    return arrival;
}

// Lists this process's thread names from /proc/self/task/<tid>/comm (Linux only), skipping the "."
// and ".." entries. If the folder cannot be opened, the list is empty.
std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

class JournalTest : public ::testing::Test {
protected:
    // Each test uses these settings: the journal lives in the temporary folder, notices go to
    // m_notices, and time is read from m_now.
    JournalSettings Settings()
    {
        JournalSettings settings;
        settings.folder = m_folder.Path();
        settings.notify = m_notices.Sink();
        // m_now is atomic because a test moves it while a journal is running.
        settings.clock = [this] { return m_now.load(); };
        // Retry delays of 5 to 20 ms let the failing-write tests reach several failed tries well
        // within their waits.
        settings.retryFirstMs = 5;
        settings.retryMaxMs = 20;
        settings.keepDays = 0; // the times here are small numbers, far older than any retention
        return settings;
    }
    std::string Db() const { return m_folder.File(kJournalFileName); }
    // Int and Text query the journal file directly, outside CJournal, to check what actually
    // reached disk.
    std::int64_t Int(const std::string& sql) const { return JournalQueryInt(Db(), sql); }
    std::string Text(const std::string& sql) const { return JournalQueryText(Db(), sql); }

    CTempFolder m_folder;
    CNoticeLog m_notices;
    std::atomic<std::int64_t> m_now {kJournalNow};
};

TEST_F(JournalTest, RecordsEachStepOfAQuestion)
{
    {
        // The journal is destroyed at the end of this inner block, before the file is read.
        CJournal journal(Settings());
        const auto id = journal.Arrived(Arrival(1000, 2));
        journal.Shown(id, 1500);
        journal.Shown(id, 1700); // shown again after the operator looked elsewhere: the first counts
        journal.Saved(id, "2024-05-01-12-00-00.jpg");
        journal.Ended(id, JournalOutcome::Answered, 4000, "OK:答案");
        journal.Ended(id, JournalOutcome::Gone, 5000); // the connection closes afterwards
        // Id 0 and an id never handed out are ignored, which leaves questionsWritten at 1.
        journal.Shown(0, 1);
        journal.Ended(999, JournalOutcome::Gone, 1); // never arrived
        ASSERT_TRUE(journal.Flush(20000));
        EXPECT_EQ(journal.State().questionsWritten, 1);
    }
    EXPECT_EQ(Int("SELECT count(*) FROM questions"), 1);
    // Each column is read as text with NULL shown as 'NULL'. An expected "" for forwarded_to
    // therefore means an empty string was stored, not a missing value.
    const std::vector<std::pair<const char*, const char*>> columns
        = {{"arrived_ms", "1000"}, {"shown_ms", "1500"}, {"ended_ms", "4000"}, {"outcome", "answered"}, {"type", "2"},
            {"client", "127.0.0.1:50001"}, {"client_id", "77"}, {"tag", "标签,\"x\""}, {"answer", "OK:答案"},
            {"frames", "3"}, {"bytes", "4096"}, {"picture", "2024-05-01-12-00-00.jpg"}, {"forwarded_to", ""}};
    for (const auto& [name, value] : columns)
        EXPECT_EQ(Text("SELECT ifnull(" + std::string(name) + ", 'NULL') FROM questions WHERE id = 1"), value) << name;
}

TEST_F(JournalTest, StoresEveryOutcomeByName)
{
    {
        CJournal journal(Settings());
        // Casts each index below kJournalOutcomeCount to an outcome, so the expected names follow
        // the enum's order.
        for (std::size_t i = 0; i < kJournalOutcomeCount; ++i) {
            const auto id = journal.Arrived(Arrival(100));
            const auto outcome = static_cast<JournalOutcome>(i);
            journal.Ended(id, outcome, 200, {}, outcome == JournalOutcome::Forwarded ? "10.0.0.2:12345" : "");
        }
        ASSERT_TRUE(journal.Flush(20000));
    }
    EXPECT_EQ(Text("SELECT group_concat(outcome, ' ') FROM (SELECT outcome FROM questions ORDER BY id)"),
        "answered gone rejected send_failed stopped forwarded");
    EXPECT_EQ(Text("SELECT forwarded_to FROM questions WHERE outcome = 'forwarded'"), "10.0.0.2:12345");
}

TEST_F(JournalTest, FileIsInWalModeWithItsSchemaVersion)
{
    {
        CJournal journal(Settings());
        EXPECT_EQ(journal.Path(), Db());
        journal.Arrived(Arrival(1));
        ASSERT_TRUE(journal.Flush(20000));
    }
    // These are checked after close: write-ahead logging mode, the schema version in user_version,
    // and the questions_ended index.
    EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(Int("PRAGMA user_version"), kJournalSchemaVersion);
    EXPECT_EQ(Int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'questions_ended'"), 1);
}

TEST_F(JournalTest, KeepsUpWithABurstOf2000Questions)
{
    // All 2000 questions arrive before any is shown, so the journal holds 2000 open questions at
    // once. eventsHeld of 0 after Flush means nothing is left queued.
    constexpr int kQuestions = 2000;
    {
        CJournal journal(Settings());
        std::vector<CJournal::QuestionId> ids;
        for (int i = 0; i < kQuestions; ++i)
            ids.push_back(journal.Arrived(Arrival(i)));
        for (int i = 0; i < kQuestions; ++i) {
            journal.Shown(ids[i], kQuestions + i);
            journal.Ended(ids[i], JournalOutcome::Answered, 2 * kQuestions + i, "OK:1");
        }
        ASSERT_TRUE(journal.Flush(60000));
        EXPECT_EQ(journal.State().questionsWritten, kQuestions);
        EXPECT_EQ(journal.State().eventsHeld, 0u);
    }
    // Every row must keep its own three times in order: arrived < shown < ended.
    EXPECT_EQ(Int("SELECT count(*) FROM questions WHERE outcome = 'answered' AND arrived_ms < shown_ms"
                  " AND shown_ms < ended_ms"),
        kQuestions);
}

TEST_F(JournalTest, QuestionsStillWaitingAreClosedAsStopped)
{
    {
        CJournal journal(Settings());
        // Two questions are left waiting (the first one shown), and a third is answered.
        const auto shown = journal.Arrived(Arrival(kJournalNow - 5000));
        journal.Shown(shown, kJournalNow - 4000);
        journal.Arrived(Arrival(kJournalNow - 3000));
        journal.Ended(journal.Arrived(Arrival(kJournalNow - 2000)), JournalOutcome::Answered, kJournalNow - 1000);
        ASSERT_TRUE(journal.Flush(20000));
        // The clock moves after Flush but before the journal closes. Questions still waiting at
        // close are ended as stopped at the clock's time then, kJournalNow + 60000, while the
        // answered one keeps its own end, and no notice is raised.
        m_now = kJournalNow + 60000;
    }
    EXPECT_EQ(Text("SELECT group_concat(outcome || ':' || (ended_ms - " + std::to_string(kJournalNow)
                  + "), ' ') FROM (SELECT * FROM questions ORDER BY id)"),
        "stopped:60000 stopped:60000 answered:-1000");
    EXPECT_TRUE(m_notices.All().empty());
}

TEST_F(JournalTest, RowsLeftWaitingByAKilledRunAreClosedAtTheNextStart)
{
    // As a killed station leaves them: arrived, perhaps shown, never ended.
    ASSERT_TRUE(WriteJournalRows(Db(), 3, [](std::size_t i) {
        JournalRow row;
        row.arrivedMs = 1000 * static_cast<std::int64_t>(i + 1);
        if (i == 1)
            row.shownMs = 2500;
        if (i == 2) {
            row.endedMs = 3500;
            row.outcome = "gone";
        }
        return row;
    }));
    {
        CJournal journal(Settings());
        journal.Ended(journal.Arrived(Arrival(9000)), JournalOutcome::Answered, 9500);
        ASSERT_TRUE(journal.Flush(20000));
    }
    ASSERT_EQ(m_notices.Kinds(), std::vector<Kind> {Kind::ClosedWaiting});
    EXPECT_EQ(m_notices.All()[0].rows, 2);
    // At start the open rows are ended as stopped, at their shown time if they have one and
    // otherwise at their arrival. One ClosedWaiting notice counts them. Row 3 is untouched, and
    // the new question gets id 4.
    EXPECT_EQ(Text("SELECT group_concat(id || ':' || outcome || ':' || ended_ms, ' ')"
                   " FROM (SELECT * FROM questions ORDER BY id)"),
        "1:stopped:1000 2:stopped:2500 3:gone:3500 4:answered:9500");
}

// Describes a file placed where the journal expects its own: how to make it, and how to prove
// afterwards that it was not changed. An empty kept query means the raw file bytes are compared
// with keptValue instead.
struct ForeignFile {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* kept; // a query whose answer shows the file untouched
    const char* keptValue;
};

class JournalForeignFileTest : public JournalTest, public ::testing::WithParamInterface<ForeignFile> { };

TEST_P(JournalForeignFileTest, IsLeftAloneAndReportedOnce)
{
    // The foreign file exists before the journal starts.
    GetParam().make(Db());
    {
        CJournal journal(Settings());
        journal.Arrived(Arrival(1));
        // Waits for at least three failed tries, so the single Failing notice is shown to hold
        // across repeated failures. Flush then returns false because the arrival could not be
        // written.
        ASSERT_TRUE(WaitFor([&] { return journal.State().failedTries >= 3; }));
        EXPECT_FALSE(journal.Flush(20000));
    }
    const auto notices = m_notices.All();
    ASSERT_GE(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, Kind::Failing);
    EXPECT_FALSE(notices[0].reason.empty());
    // Exactly two notices arrive: Failing once however many tries failed, and LostOnClose at
    // destruction, counting the one arrival never written.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].kind, Kind::LostOnClose);
    EXPECT_EQ(notices[1].rows, 1);
    if (GetParam().kept[0]) {
        EXPECT_EQ(Text(GetParam().kept), GetParam().keptValue);
    } else {
        std::ifstream file(Db());
        std::stringstream bytes;
        bytes << file.rdbuf();
        EXPECT_EQ(bytes.str(), GetParam().keptValue);
    }
}

// NewerVersion is a journal-shaped file whose user_version is 99, OtherTables is an SQLite file
// holding only an unrelated table, and NotSqlite is plain text. The last argument names each
// instance after its name field.
INSTANTIATE_TEST_SUITE_P(Files, JournalForeignFileTest,
    ::testing::Values(ForeignFile {"NewerVersion",
                          [](const std::string& path) {
                              ASSERT_TRUE(WriteJournalRows(path, 1, [](std::size_t) { return JournalRow {}; }));
                              ASSERT_TRUE(JournalExec(path, "PRAGMA user_version = 99"));
                          },
                          "PRAGMA user_version", "99"},
        ForeignFile {"OtherTables",
            [](const std::string& path) { ASSERT_TRUE(JournalExec(path, "CREATE TABLE notes (x)")); },
            "SELECT group_concat(name) FROM sqlite_master", "notes"},
        ForeignFile {"NotSqlite",
            [](const std::string& path) { std::ofstream(path) << "just some text, not a database file\n"; }, "",
            "just some text, not a database file\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder is made read-only before each test, so the journal can neither create nor write its
// file until MakeWritable restores the owner's write permission.
class JournalReadOnlyFolderTest : public JournalTest {
protected:
    void SetUp() override { ASSERT_EQ(chmod(m_folder.Path().c_str(), 0555), 0); }
    void MakeWritable() { ASSERT_EQ(chmod(m_folder.Path().c_str(), 0755), 0); }

    // Clearing the permission-bypass capabilities makes the read-only folder block writes even
    // when the tests run as root.
    CNoFileOverride m_asUser; // before the journal, so that its writer thread has no override either
};

TEST_F(JournalReadOnlyFolderTest, ReportsOnceKeepsAcceptingAndCatchesUp)
{
    constexpr int kQuestions = 300;
    CJournal journal(Settings());
    for (int i = 0; i < kQuestions; ++i) {
        const auto id = journal.Arrived(Arrival(i));
        journal.Shown(id, i + 1);
        journal.Ended(id, JournalOutcome::Answered, i + 2, "OK:1");
    }
    // Each question gives three events (arrived, shown, ended), so 900 held events means every
    // report was taken in while the writes kept failing.
    ASSERT_TRUE(WaitFor([&] {
        const JournalState state = journal.State();
        return state.failedTries >= 3 && state.eventsHeld == 3u * kQuestions;
    }));
    EXPECT_FALSE(journal.Flush(20000));
    // Only one Failing notice appears despite the repeated failures, and reports are still
    // accepted meanwhile.
    EXPECT_EQ(m_notices.Kinds(), std::vector<Kind> {Kind::Failing});
    EXPECT_TRUE(journal.State().failing);

    MakeWritable();
    ASSERT_TRUE(WaitFor([&] { return !journal.State().failing; }));
    ASSERT_TRUE(journal.Flush(20000));
    // Recovered with 0 rows means nothing was lost, and all 300 answered rows reach the file.
    EXPECT_EQ((m_notices.Kinds()), (std::vector<Kind> {Kind::Failing, Kind::Recovered}));
    EXPECT_EQ(m_notices.All()[1].rows, 0);
    EXPECT_EQ(Int("SELECT count(*) FROM questions WHERE outcome = 'answered'"), kQuestions);
}

// Failing is reached by opening the file alone, with no report given. After recovery the file
// exists with the current schema version.
TEST_F(JournalReadOnlyFolderTest, RecoversAlsoWithNothingToWrite)
{
    CJournal journal(Settings());
    ASSERT_TRUE(WaitFor([&] { return journal.State().failing; }));
    MakeWritable();
    ASSERT_TRUE(WaitFor([&] { return !journal.State().failing; }));
    EXPECT_TRUE(journal.Flush(20000));
    EXPECT_EQ((m_notices.Kinds()), (std::vector<Kind> {Kind::Failing, Kind::Recovered}));
    EXPECT_EQ(Int("PRAGMA user_version"), kJournalSchemaVersion);
}

TEST_F(JournalReadOnlyFolderTest, HoldsTheNewestEventsAndCountsTheQuestionsLost)
{
    JournalSettings settings = Settings();
    // At most 10 events are held while writing fails.
    settings.maxHeldEvents = 10;
    CJournal journal(settings);
    // 20 questions of 3 events each: the last 10 events are question 17's end and questions 18-20;
    // question 17 has lost its start, so its end goes too.
    for (int i = 1; i <= 20; ++i) {
        const auto id = journal.Arrived(Arrival(i * 10));
        journal.Shown(id, i * 10 + 1);
        journal.Ended(id, JournalOutcome::Answered, i * 10 + 2);
    }
    // Only the last state has question 17 lost, so waiting for it sees every report taken in.
    ASSERT_TRUE(WaitFor([&] { return journal.State().questionsLost == 17; })) << journal.State().questionsLost;
    // Question 17's end is dropped along with its arrival, which leaves the 9 events of questions
    // 18-20.
    EXPECT_EQ(journal.State().eventsHeld, 9u);
    EXPECT_EQ(m_notices.Kinds(), std::vector<Kind> {Kind::Failing});

    MakeWritable();
    ASSERT_TRUE(WaitFor([&] { return !journal.State().failing; }));
    ASSERT_TRUE(journal.Flush(20000));
    ASSERT_EQ((m_notices.Kinds()), (std::vector<Kind> {Kind::Failing, Kind::Recovered}));
    // Recovered counts the 17 lost questions, and only the arrivals 180, 190 and 200 reach the
    // file.
    EXPECT_EQ(m_notices.All()[1].rows, 17);
    EXPECT_EQ(
        Text("SELECT group_concat(arrived_ms) FROM (SELECT arrived_ms FROM questions ORDER BY id)"), "180,190,200");
}

TEST_F(JournalReadOnlyFolderTest, QuestionsNeverWrittenAreReportedAtClose)
{
    {
        CJournal journal(Settings());
        for (int i = 0; i < 5; ++i)
            journal.Arrived(Arrival(i));
        ASSERT_TRUE(WaitFor([&] { return journal.State().failing; }));
    }
    // LostOnClose counts the 5 arrivals never written, and the failing stat shows that the file
    // was never created.
    ASSERT_EQ((m_notices.Kinds()), (std::vector<Kind> {Kind::Failing, Kind::LostOnClose}));
    EXPECT_EQ(m_notices.All()[1].rows, 5);
    struct stat info { };
    EXPECT_NE(stat(Db().c_str(), &info), 0);
}

// Describes one retention setting, the ids above 1200 expected to remain, and the number of rows
// removed.
struct RetentionCase {
    const char* name;
    int keepDays;
    const char* kept; // arrival times of the rows left, by id
    std::int64_t removed;
};

class JournalRetentionTest : public JournalTest, public ::testing::WithParamInterface<RetentionCase> {
protected:
    // 1200 rows that ended 100 days ago (more than one removal batch), then rows that ended just
    // before and at the 90-day line, 2 days and 1 hour ago, and one left waiting an hour ago.
    void SetUp() override
    {
        // Rows 1-1200 end 100 days ago. Rows 1201-1204 end at the listed times and arrive at their
        // index. Row 1205 has no end.
        constexpr std::int64_t kDay = kMsPerDay;
        const std::vector<std::int64_t> ends
            = {kJournalNow - 90 * kDay - 1, kJournalNow - 90 * kDay, kJournalNow - 2 * kDay, kJournalNow - kMsPerHour};
        ASSERT_TRUE(WriteJournalRows(Db(), 1205, [&](std::size_t i) {
            JournalRow row;
            if (i < 1200) {
                row.endedMs = kJournalNow - 100 * kDay;
            } else if (i < 1204) {
                row.endedMs = ends[i - 1200];
                row.arrivedMs = static_cast<std::int64_t>(i);
            } else {
                row.arrivedMs = kJournalNow - kMsPerHour; // closed as stopped at this time
                return row;
            }
            row.arrivedMs = i < 1200 ? *row.endedMs - 1000 : static_cast<std::int64_t>(i);
            row.outcome = "answered";
            return row;
        }));
    }
    std::string Kept() const
    {
        // Only ids above 1200 are listed; the removed count shows whether the 1200 old rows went.
        return Text("SELECT group_concat(id) FROM (SELECT id FROM questions WHERE id > 1200 ORDER BY id)");
    }
};

TEST_P(JournalRetentionTest, RemovesOnlyRowsOlderThanTheSetting)
{
    JournalSettings settings = Settings();
    settings.keepDays = GetParam().keepDays;
    CJournal journal(settings);
    ASSERT_TRUE(journal.Flush(60000));
    EXPECT_EQ(journal.State().rowsRemoved, GetParam().removed);
    EXPECT_EQ(Kept(), GetParam().kept);
}

// SetKeepDays on a running journal applies the new limit. rowsRemoved is still 0 after the first
// flush, so afterwards it equals the removals made under the new setting.
TEST_P(JournalRetentionTest, FollowsANewSetting)
{
    JournalSettings settings = Settings();
    settings.keepDays = 0;
    CJournal journal(settings);
    ASSERT_TRUE(journal.Flush(60000));
    EXPECT_EQ(journal.State().rowsRemoved, 0);
    journal.SetKeepDays(GetParam().keepDays);
    ASSERT_TRUE(journal.Flush(60000));
    EXPECT_EQ(journal.State().rowsRemoved, GetParam().removed);
    EXPECT_EQ(Kept(), GetParam().kept);
}

// With kJournalNow as the clock, 90 days removes rows 1-1201, since 1201 ended 1 ms before the
// line, and keeps 1202, which ends exactly on it: 1201 rows. One day also removes 1202 and 1203:
// 1203 rows. A setting of 0 removes none. Row 1205, closed as stopped an hour ago, stays in every
// case.
INSTANTIATE_TEST_SUITE_P(Days, JournalRetentionTest,
    ::testing::Values(RetentionCase {"Default90", kJournalDefaultKeepDays, "1202,1203,1204,1205", 1201},
        RetentionCase {"OneDay", 1, "1204,1205", 1203}, RetentionCase {"KeepAll", 0, "1201,1202,1203,1204,1205", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each notice kind becomes one line of text. The failure reason goes in brackets, the row count is
// written into the text, and Recovered with 0 rows uses its own wording.
TEST(JournalNoticeTest, EachNoticeIsOneLogLine)
{
    const std::vector<std::pair<JournalNotice, std::string>> cases = {
        {{Kind::Failing, "disk I/O error", 0},
            "答题记录journal.sqlite无法写入(disk I/O error)，记录暂存内存，稍后补写"},
        {{Kind::Recovered, "", 0}, "答题记录已恢复写入，没有丢失记录"},
        {{Kind::Recovered, "", 17}, "答题记录已恢复写入，17道题的记录丢失"},
        {{Kind::LostOnClose, "", 5}, "答题记录未能写入，5道题的记录丢失"},
        {{Kind::ClosedWaiting, "", 2}, "上次运行留下2道未结束的题，已记为已停止"},
    };
    for (const auto& [notice, line] : cases)
        EXPECT_EQ(JournalNoticeText(notice), line);
}

TEST_F(JournalTest, WriterThreadIsNamedAndLeavesNothingBehind)
{
    // These counts are taken before the journal exists. Both must return to them once it is
    // destroyed, so its writer thread has ended and every descriptor it opened is closed.
    const std::size_t threads = ThreadNames().size();
    const int descriptors = OpenDescriptorCount();
    {
        CJournal journal(Settings());
        journal.Arrived(Arrival(1));
        ASSERT_TRUE(journal.Flush(20000));
        const auto names = ThreadNames();
        // Exactly one thread is named kx-journal while the journal is open.
        EXPECT_EQ(std::count(names.begin(), names.end(), "kx-journal"), 1);
    }
    EXPECT_EQ(ThreadNames().size(), threads);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

} // namespace
