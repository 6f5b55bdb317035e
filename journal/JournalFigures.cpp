#include "journal/JournalFigures.h"

#include <algorithm>

namespace kx {

std::int64_t OutcomeCounts::Total() const
{
    std::int64_t total = 0;
    for (std::int64_t count : byOutcome)
        total += count;
    return total;
}

std::int64_t NearestRankPercentile(const std::vector<std::int64_t>& sorted, int percent)
{
    if (sorted.empty())
        return 0;
    const auto n = static_cast<std::int64_t>(sorted.size());
    const std::int64_t rank = std::clamp<std::int64_t>((percent * n + 99) / 100, 1, n);
    return sorted[static_cast<std::size_t>(rank - 1)];
}

TimeSummary SummariseTimes(std::vector<std::int64_t>& values)
{
    std::sort(values.begin(), values.end());
    TimeSummary summary;
    summary.count = static_cast<std::int64_t>(values.size());
    summary.medianMs = NearestRankPercentile(values, 50);
    summary.p90Ms = NearestRankPercentile(values, 90);
    return summary;
}

std::size_t AnswerTimeBucket(std::int64_t ms)
{
    const auto edge = std::upper_bound(kAnswerTimeBucketEdgesMs.begin(), kAnswerTimeBucketEdgesMs.end(), ms);
    return static_cast<std::size_t>(edge - kAnswerTimeBucketEdgesMs.begin());
}

std::string AnswerTimeBucketLabel(std::size_t bucket)
{
    const auto seconds = [](std::int64_t ms) { return std::to_string(ms / 1000); };
    if (bucket >= kAnswerTimeBucketEdgesMs.size())
        return seconds(kAnswerTimeBucketEdgesMs.back()) + "+";
    const std::int64_t low = bucket == 0 ? 0 : kAnswerTimeBucketEdgesMs[bucket - 1];
    return seconds(low) + "-" + seconds(kAnswerTimeBucketEdgesMs[bucket]);
}

} // namespace kx
