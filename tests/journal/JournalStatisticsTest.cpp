// The statistics rules (nearest rank, buckets, local hours, time texts) and the figures of a
// hand-made journal, which are known exactly.

#include "journal/JournalFigures.h"
#include "journal/JournalReader.h"
#include "journal/JournalTime.h"
#include "tests/journal/HandMadeJournal.h"
#include "tests/journal/TimeZone.h"
#include "tests/support/TempFolder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>
#include <random>

using namespace kx;
using namespace kx::test;

namespace {

struct RankCase {
    int n; // values 1..n
    int percent;
    std::int64_t expected;
};

class NearestRankTest : public ::testing::TestWithParam<RankCase> { };

TEST_P(NearestRankTest, PicksTheValueAtRankCeilPN)
{
    std::vector<std::int64_t> values(static_cast<std::size_t>(GetParam().n));
    std::iota(values.begin(), values.end(), 1);
    // A fixed seed keeps the shuffle identical on every run while still showing that the
    // percentile does not depend on sorted input.
    std::shuffle(values.begin(), values.end(), std::mt19937(7));
    // The summary must agree with the percentile function itself at 50 and 90, so both paths use
    // one ranking rule.
    const TimeSummary summary = SummariseTimes(values);
    EXPECT_EQ(NearestRankPercentile(values, GetParam().percent), GetParam().expected);
    EXPECT_EQ(summary.count, GetParam().n);
    EXPECT_EQ(summary.medianMs, NearestRankPercentile(values, 50));
    EXPECT_EQ(summary.p90Ms, NearestRankPercentile(values, 90));
}

// Worked ranks: n=11 at 50% gives ceil(5.5)=6; n=21 at 90% gives ceil(18.9)=19; n=10 at 1% gives
// ceil(0.1)=1; n=0 gives 0 for any percent.
INSTANTIATE_TEST_SUITE_P(Table, NearestRankTest,
    ::testing::Values(RankCase {0, 50, 0}, RankCase {1, 50, 1}, RankCase {1, 90, 1}, RankCase {2, 50, 1},
        RankCase {2, 90, 2}, RankCase {10, 50, 5}, RankCase {10, 90, 9}, RankCase {11, 50, 6}, RankCase {11, 90, 10},
        RankCase {20, 90, 18}, RankCase {21, 90, 19}, RankCase {10, 1, 1}, RankCase {10, 100, 10}));

TEST(AnswerTimeBucketTest, EdgesBelongToTheBucketAbove)
{
    // The edges in milliseconds are 1000, 2000, 3000, 5000, 10000, 20000, 30000, 60000 and 120000.
    // Each edge value starts the next bucket, and everything from 120000 up falls in the last
    // bucket 9, a whole day included.
    const std::vector<std::pair<std::int64_t, std::size_t>> cases = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2},
        {2999, 2}, {3000, 3}, {4999, 3}, {5000, 4}, {9999, 4}, {10000, 5}, {19999, 5}, {20000, 6}, {29999, 6},
        {30000, 7}, {59999, 7}, {60000, 8}, {119999, 8}, {120000, 9}, {86400000, 9}};
    for (const auto& [ms, bucket] : cases)
        EXPECT_EQ(AnswerTimeBucket(ms), bucket) << ms;
    // Labels give the bucket's edges in seconds, and the last one is open-ended.
    EXPECT_EQ(AnswerTimeBucketLabel(0), "0-1");
    EXPECT_EQ(AnswerTimeBucketLabel(3), "3-5");
    EXPECT_EQ(AnswerTimeBucketLabel(8), "60-120");
    EXPECT_EQ(AnswerTimeBucketLabel(9), "120+");
}

// ms and dateOnly are only checked when ok is true; dateOnly is expected only for text with no
// time of day.
struct TimeTextCase {
    const char* zone;
    const char* text;
    bool ok;
    std::int64_t ms;
    bool dateOnly;
};

class JournalTimeTextTest : public ::testing::TestWithParam<TimeTextCase> { };

TEST_P(JournalTimeTextTest, ReadsTheDocumentedForms)
{
    // The zone is a POSIX TZ string, and the parse runs while this object is alive. "IST-5:30" is
    // 5 h 30 min ahead of UTC, so local text lands 19800000 ms earlier than the same text read in
    // UTC0.
    CTimeZone zone(GetParam().zone);
    std::int64_t ms = -1;
    bool dateOnly = false;
    ASSERT_EQ(ParseJournalTime(GetParam().text, ms, dateOnly), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(ms, GetParam().ms);
        EXPECT_EQ(dateOnly, GetParam().dateOnly);
    }
}

// Accepted forms are a date alone (local midnight, dateOnly), a date with T or a space and hh:mm
// or hh:mm:ss, and a trailing Z that reads the time as UTC even under IST. Rejected are impossible
// dates such as 2023-02-29 or 2024-04-31, month 13, hour 24, unpadded fields, missing minutes,
// one-digit seconds, other separators, words and empty text.
INSTANTIATE_TEST_SUITE_P(Table, JournalTimeTextTest,
    ::testing::Values(TimeTextCase {"UTC0", "2024-05-01", true, 1714521600000, true},
        TimeTextCase {"UTC0", "2024-05-01T12:34", true, 1714566840000, false},
        TimeTextCase {"UTC0", "2024-05-01 12:34:56", true, 1714566896000, false},
        TimeTextCase {"IST-5:30", "2024-05-01T12:34", true, 1714566840000 - 19800000, false},
        TimeTextCase {"IST-5:30", "2024-05-01T12:34:56Z", true, 1714566896000, false},
        TimeTextCase {"UTC0", "2024-02-29", true, 1709164800000, true},
        TimeTextCase {"UTC0", "2023-02-29", false, 0, false}, TimeTextCase {"UTC0", "2024-04-31", false, 0, false},
        TimeTextCase {"UTC0", "2024-13-01", false, 0, false},
        TimeTextCase {"UTC0", "2024-05-01T24:00", false, 0, false}, TimeTextCase {"UTC0", "2024-5-1", false, 0, false},
        TimeTextCase {"UTC0", "2024-05-01T12", false, 0, false},
        TimeTextCase {"UTC0", "2024-05-01T12:34:5", false, 0, false},
        TimeTextCase {"UTC0", "2024-05-01X12:34", false, 0, false}, TimeTextCase {"UTC0", "yesterday", false, 0, false},
        TimeTextCase {"UTC0", "", false, 0, false}));

TEST(JournalLocalTimeTest, DaysAndHoursAreCutInLocalTime)
{
    {
        CTimeZone zone("UTC0");
        // In UTC0 the local day of kJournalNow starts at kHandMadeDayStart and its hour starts
        // twelve hours later. The formatted text drops the milliseconds.
        EXPECT_EQ(LocalDayStartMs(kJournalNow), kHandMadeDayStart);
        EXPECT_EQ(LocalHourStartMs(kJournalNow), kHandMadeDayStart + 12 * kMsPerHour);
        EXPECT_EQ(FormatLocalTime(kJournalNow), "2024-05-01 12:34:56");
    }
    {
        // 18:04:56.789 local: the hour began at 12:30 UTC, the day at 18:30 UTC the day before.
        CTimeZone zone("IST-5:30");
        EXPECT_EQ(LocalHourStartMs(kJournalNow), kHandMadeDayStart + 12 * kMsPerHour + 30 * 60000);
        EXPECT_EQ(LocalDayStartMs(kJournalNow), kHandMadeDayStart - 5 * kMsPerHour - 30 * 60000);
        // 12:34:56 UTC plus 5:30 gives 18:04:56 local.
        EXPECT_EQ(FormatLocalTime(kJournalNow), "2024-05-01 18:04:56");
    }
}

// Each test gets a fresh hand-made journal file in its own temporary folder, opened for reading. A
// failed ASSERT in SetUp stops the test body from running.
class HandMadeJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteHandMadeJournal(Path()));
        std::string error;
        ASSERT_EQ(m_reader.Open(Path(), error), JournalReadStatus::Ok) << error;
    }
    std::string Path() const { return m_folder.File("journal.sqlite"); }

    // This member is constructed first, so the reader's day and hour cuts are taken in UTC.
    // Members are destroyed in reverse order, so the reader goes before the folder.
    CTimeZone m_zone {"UTC0"};
    CTempFolder m_folder;
    CJournalReader m_reader;
};

// Copies the per-outcome array into a vector so that it compares with, and prints like, a braced
// list.
std::vector<std::int64_t> Counts(const OutcomeCounts& counts)
{
    return {counts.byOutcome.begin(), counts.byOutcome.end()};
}

std::vector<std::int64_t> Buckets(const TypeFigures& type)
{
    return {type.answerTimeBuckets.begin(), type.answerTimeBuckets.end()};
}

TEST_F(HandMadeJournalTest, TodaysFiguresAreExact)
{
    // This range runs from midnight UTC for one day.
    const JournalRange today {kHandMadeDayStart, kHandMadeDayStart + kMsPerDay};
    JournalFigures figures;
    std::string error;
    ASSERT_TRUE(m_reader.Figures(today, kJournalNow, figures, error)) << error;

    // answered, gone, rejected, send_failed, stopped, forwarded
    EXPECT_EQ(Counts(figures.counts), (std::vector<std::int64_t> {17, 2, 1, 1, 1, 1}));
    // 17+2+1+1+1+1 gives 23. The one question still waiting at kJournalNow is counted in waiting
    // and not in any outcome.
    EXPECT_EQ(figures.counts.Total(), 23);
    EXPECT_EQ(figures.waiting, 1);

    // TimeSummary is brace-initialised here as count, median, p90.
    struct Expected {
        std::uint32_t type;
        std::int64_t answered;
        TimeSummary answer, wait;
        std::vector<std::int64_t> buckets;
    };
    // Types come out in ascending order. Type 1 checks ranks on three values: 50% takes rank
    // ceil(1.5)=2, which is 700, and 90% takes rank ceil(2.7)=3, which is 40000. Type 9, with two
    // values, takes rank 1 for the median and rank 2 for p90. The answered column sums to the 17
    // above.
    const std::vector<Expected> expected = {
        {0, 10, {10, 5000, 9000}, {10, 7500, 13500}, {0, 1, 1, 2, 5, 1, 0, 0, 0, 0}},
        {1, 3, {3, 700, 40000}, {3, 900, 50000}, {2, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {2, 1, {0, 0, 0}, {1, 2000, 2000}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, // never shown: no answer time
        {3, 1, {1, 0, 0}, {1, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, // clock set back: 0, not negative
        {9, 2, {2, 3000, 3000}, {2, 3000, 4000}, {0, 0, 0, 2, 0, 0, 0, 0, 0, 0}},
    };
    ASSERT_EQ(figures.types.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const TypeFigures& got = figures.types[i];
        const Expected& want = expected[i];
        // Tags every failure below with the type, since the loop index alone does not say which
        // type failed.
        SCOPED_TRACE("type " + std::to_string(want.type));
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.answered, want.answered);
        EXPECT_EQ(got.answerTime.count, want.answer.count);
        EXPECT_EQ(got.answerTime.medianMs, want.answer.medianMs);
        EXPECT_EQ(got.answerTime.p90Ms, want.answer.p90Ms);
        EXPECT_EQ(got.waitTime.count, want.wait.count);
        EXPECT_EQ(got.waitTime.medianMs, want.wait.medianMs);
        EXPECT_EQ(got.waitTime.p90Ms, want.wait.p90Ms);
        EXPECT_EQ(Buckets(got), want.buckets);
    }

    // Slot k starts at firstHourMs + k hours. Slot 11 is therefore 00:00 of the day, and slot 23
    // is the 12:00 hour that holds kJournalNow. Slot 0 lies before today's range, so the hourly
    // window is not clipped to the range.
    std::vector<std::int64_t> hourly(kHourSlots, 0);
    hourly[0] = 1; // yesterday 13:30
    hourly[11] = 2; // 00:00:00.000 and 00:30
    hourly[20] = 1;
    hourly[21] = 3;
    hourly[22] = 10;
    hourly[23] = 1;
    EXPECT_EQ(figures.hourly.firstHourMs, kHandMadeDayStart - 11 * kMsPerHour);
    EXPECT_EQ(std::vector<std::int64_t>(figures.hourly.answers.begin(), figures.hourly.answers.end()), hourly);

    // CountOutcomes must give the same counts as Figures for the same range.
    OutcomeCounts counted;
    ASSERT_TRUE(m_reader.CountOutcomes(today, counted, error));
    EXPECT_EQ(Counts(counted), Counts(figures.counts));
}

TEST_F(HandMadeJournalTest, RangesTakeTheQuestionsThatEndedInThem)
{
    struct Case {
        JournalRange range;
        std::vector<std::int64_t> counts;
    };
    // {} means the whole journal: today's 17 answers plus yesterday's two. The last two cases show
    // that a range start is inclusive and its end exclusive. That is why the first case uses
    // kJournalNow + 1, which also takes anything ending at kJournalNow itself.
    const std::vector<Case> cases = {
        {{kHandMadeSessionStart, kJournalNow + 1}, {12, 2, 0, 1, 0, 0}},
        {{}, {19, 2, 1, 1, 1, 1}},
        // The first minute of the day holds the answer that ended at 00:00:00.000 exactly.
        {{kHandMadeDayStart, kHandMadeDayStart + 60000}, {1, 0, 0, 0, 0, 0}},
        {{kHandMadeDayStart - 1, kHandMadeDayStart}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        OutcomeCounts counts;
        std::string error;
        ASSERT_TRUE(m_reader.CountOutcomes(c.range, counts, error)) << error;
        EXPECT_EQ(Counts(counts), c.counts) << c.range.fromMs;
    }
    // Over the whole journal yesterday's two long answers join type 0: 12 values.
    JournalFigures all;
    std::string error;
    ASSERT_TRUE(m_reader.Figures({}, kJournalNow, all, error)) << error;
    // Twelve values: the median takes rank ceil(6)=6, giving 6000, and p90 takes rank
    // ceil(10.8)=11, giving 999000, one of yesterday's long answers.
    EXPECT_EQ(all.types[0].answerTime.count, 12);
    EXPECT_EQ(all.types[0].answerTime.medianMs, 6000);
    EXPECT_EQ(all.types[0].answerTime.p90Ms, 999000);
}

} // namespace
