#pragma once

#include "journal/JournalOutcome.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kx {

// Questions that ended in [fromMs, toMs) (ms since the epoch, UTC); the default takes them all.
struct JournalRange {
    std::int64_t fromMs = std::numeric_limits<std::int64_t>::min();
    std::int64_t toMs = std::numeric_limits<std::int64_t>::max();

    bool Bounded() const
    {
        return fromMs != std::numeric_limits<std::int64_t>::min() || toMs != std::numeric_limits<std::int64_t>::max();
    }
};

struct OutcomeCounts {
    std::array<std::int64_t, kJournalOutcomeCount> byOutcome {};

    std::int64_t& operator[](JournalOutcome outcome) { return byOutcome[static_cast<std::size_t>(outcome)]; }
    std::int64_t operator[](JournalOutcome outcome) const { return byOutcome[static_cast<std::size_t>(outcome)]; }
    std::int64_t Total() const;
};

// Median and 90th percentile by the nearest-rank rule: of n values sorted ascending, the p-th
// percentile is the value at rank ceil(p * n / 100), counting from 1 (so the median of an even
// count is the lower middle value). count == 0: no figures.
struct TimeSummary {
    std::int64_t count = 0;
    std::int64_t medianMs = 0;
    std::int64_t p90Ms = 0;
};

// Answer-time distribution buckets in ms: [0, 1 s), [1 s, 2 s), [2 s, 3 s), [3 s, 5 s), [5 s, 10 s),
// [10 s, 20 s), [20 s, 30 s), [30 s, 60 s), [60 s, 120 s), 120 s and more.
constexpr std::size_t kAnswerTimeBuckets = 10;
constexpr std::array<std::int64_t, kAnswerTimeBuckets - 1> kAnswerTimeBucketEdgesMs
    = {1000, 2000, 3000, 5000, 10000, 20000, 30000, 60000, 120000};

// Figures of one request type over the answered questions of a range. The answer time runs from
// the first showing to the answer sent (questions never shown have none), the waiting time from
// arrival to the answer sent. A difference below 0 (the clock set back) counts as 0.
struct TypeFigures {
    std::uint32_t type = 0;
    std::int64_t answered = 0;
    TimeSummary answerTime;
    TimeSummary waitTime;
    std::array<std::int64_t, kAnswerTimeBuckets> answerTimeBuckets {};
};

// Answers sent per local clock hour: slot i covers [firstHourMs + i h, firstHourMs + (i + 1) h).
constexpr std::size_t kHourSlots = 24;
struct HourlyAnswers {
    std::int64_t firstHourMs = 0;
    std::array<std::int64_t, kHourSlots> answers {};
};

// Answers one desk gave (the window, a browser's operator, a station of the pool).
struct DeskAnswers {
    std::string desk;
    std::int64_t answered = 0;

    bool operator==(const DeskAnswers&) const = default;
};

struct JournalFigures {
    JournalRange range;
    OutcomeCounts counts;
    std::vector<TypeFigures> types; // types 0 to 3 always, others when they occur; by type
    // Answered questions per desk, most first (then by name); answers kept without a desk's name
    // (before the journal kept it) are not listed.
    std::vector<DeskAnswers> desks;
    std::int64_t waiting = 0; // questions without an outcome yet (whatever the range)
    HourlyAnswers hourly;
};

// Nearest-rank percentile (1 to 100) of values sorted ascending; 0 for none. Any thread.
std::int64_t NearestRankPercentile(const std::vector<std::int64_t>& sorted, int percent);

// Sorts values and summarises them. Any thread.
TimeSummary SummariseTimes(std::vector<std::int64_t>& values);

// Bucket of an answer time (see kAnswerTimeBucketEdgesMs). Any thread.
std::size_t AnswerTimeBucket(std::int64_t ms);

// Bucket bounds in seconds: "0-1", "1-2", ..., "60-120", "120+". Any thread.
std::string AnswerTimeBucketLabel(std::size_t bucket);

} // namespace kx
