#include "Socket/TraceRepeatFilter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kx {
namespace {

constexpr std::int64_t kWindow = CTraceRepeatFilter::kWindowMs;

// One offered line and what must come of it: written or counted, and the summaries due before it
// ("file:line:message xN").
struct Step {
    const char* file;
    int line;
    const char* message;
    std::int64_t atMs;
    bool written;
    std::vector<std::string> due;
};

struct RepeatCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> atEnd; // TakeAll
};

std::vector<std::string> Texts(const CTraceRepeatFilter::Due& due)
{
    std::vector<std::string> out;
    for (int i = 0; i < due.count; ++i) {
        const auto& s = due.items[i];
        out.push_back(std::string(s.sourceFile) + ":" + std::to_string(s.line) + ":" + s.message + " x"
            + std::to_string(s.repeats));
    }
    return out;
}

class TraceRepeatFilterTest : public testing::TestWithParam<RepeatCase> { };

TEST_P(TraceRepeatFilterTest, WritesFirstLinesAndSummarisesRepeats)
{
    CTraceRepeatFilter filter;
    CTraceRepeatFilter::Due due;
    int step = 0;
    for (const Step& s : GetParam().steps) {
        EXPECT_EQ(filter.Offer(s.file, s.line, s.message, s.atMs, 1000 + s.atMs / 1000, due), s.written) << step;
        EXPECT_EQ(Texts(due), s.due) << step;
        ++step;
    }
    filter.TakeAll(due);
    EXPECT_EQ(Texts(due), GetParam().atEnd);
    EXPECT_FALSE(filter.Counting());
}

INSTANTIATE_TEST_SUITE_P(Cases, TraceRepeatFilterTest,
    testing::Values(RepeatCase {"RepeatsInTheWindowAreCounted",
                        {{"a.cpp", 1, "m", 0, true, {}}, {"a.cpp", 1, "m", 1, false, {}},
                            {"a.cpp", 1, "m", kWindow - 1, false, {}}},
                        {"a.cpp:1:m x2"}},
        RepeatCase {"AClosedWindowIsSummarisedBeforeTheLineIsWrittenAgain",
            {{"a.cpp", 1, "m", 0, true, {}}, {"a.cpp", 1, "m", 5, false, {}},
                {"a.cpp", 1, "m", kWindow, true, {"a.cpp:1:m x1"}}, {"a.cpp", 1, "m", kWindow + 1, false, {}}},
            {"a.cpp:1:m x1"}},
        RepeatCase {"AWindowWithoutRepeatsEndsSilently",
            {{"a.cpp", 1, "m", 0, true, {}}, {"a.cpp", 1, "m", 3 * kWindow, true, {}}}, {}},
        RepeatCase {"InterleavedLinesAreCountedEachOnTheirOwn",
            {{"q.cpp", 133, "Allocate is failed.", 0, true, {}}, {"w.cpp", 201, "Put is failed.", 0, true, {}},
                {"q.cpp", 133, "Allocate is failed.", 1, false, {}}, {"w.cpp", 201, "Put is failed.", 1, false, {}},
                {"q.cpp", 133, "Allocate is failed.", 2, false, {}}},
            {"q.cpp:133:Allocate is failed. x2", "w.cpp:201:Put is failed. x1"}},
        RepeatCase {"FileLineAndTextAllMakeTheLine",
            {{"a.cpp", 1, "Error Code = 24", 0, true, {}}, {"a.cpp", 1, "Error Code = 23", 0, true, {}},
                {"a.cpp", 2, "Error Code = 24", 0, true, {}}, {"b.cpp", 1, "Error Code = 24", 0, true, {}},
                {"a.cpp", 1, "Error Code = 24", 0, false, {}}},
            {"a.cpp:1:Error Code = 24 x1"}},
        RepeatCase {"DueSummariesComeInTheOrderTheirWindowsOpened",
            {{"a", 1, "x", 0, true, {}}, {"b", 1, "y", 100, true, {}}, {"b", 1, "y", 200, false, {}},
                {"a", 1, "x", 300, false, {}}, {"c", 1, "z", kWindow + 100, true, {"a:1:x x1", "b:1:y x1"}}},
            {}}),
    [](const testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// More different lines than slots: the oldest window gives way, with its summary at once.
TEST(TraceRepeatFilterTest, ALineBeyondTheSlotsTakesTheOldestWindow)
{
    CTraceRepeatFilter filter;
    CTraceRepeatFilter::Due due;
    for (int i = 0; i < CTraceRepeatFilter::kSlots; ++i)
        ASSERT_TRUE(filter.Offer("f", i, "m", i, 1, due));
    ASSERT_FALSE(filter.Offer("f", 0, "m", 100, 2, due));
    EXPECT_TRUE(filter.Counting());
    EXPECT_TRUE(filter.Offer("f", 999, "m", 101, 3, due));
    ASSERT_EQ(due.count, 1);
    EXPECT_EQ(due.items[0].line, 0);
    EXPECT_EQ(due.items[0].repeats, 1u);
    EXPECT_EQ(due.items[0].lastWhen, 2);
    EXPECT_FALSE(filter.Counting());
    EXPECT_TRUE(filter.Offer("f", 0, "m", 102, 4, due)); // its window ended with the summary
    EXPECT_EQ(due.count, 0);
}

// A message longer than what the filter keeps is still told apart from one that differs at its end.
TEST(TraceRepeatFilterTest, LongMessagesDifferingAfterTheKeptPartAreDifferentLines)
{
    CTraceRepeatFilter filter;
    CTraceRepeatFilter::Due due;
    const std::string base(CTraceRepeatFilter::kMessageSize + 20, 'x');
    EXPECT_TRUE(filter.Offer("f", 1, (base + "1").c_str(), 0, 1, due));
    EXPECT_TRUE(filter.Offer("f", 1, (base + "2").c_str(), 0, 1, due));
    EXPECT_FALSE(filter.Offer("f", 1, (base + "2").c_str(), 0, 1, due));
    filter.TakeDue(kWindow, due);
    ASSERT_EQ(due.count, 1);
    EXPECT_EQ(std::string(due.items[0].message), base.substr(0, CTraceRepeatFilter::kMessageSize - 1));
}

} // namespace
} // namespace kx
