/*
 * Gathers ended questions into per-outcome counts, per-type wait and answer times, and per-desk
 * answer counts. Add is called once per question; Finish then summarises the collected times per
 * type, and Desks ranks the desks by answers.
 */
#include "journal/JournalStatistics.h"

#include <algorithm>

namespace kx {

// The type's entry is created on first use, and the type number is stamped into its figures.
CJournalStatistics::TypeTimes& CJournalStatistics::Times(std::uint32_t type)
{
    TypeTimes& times = m_types[type];
    times.figures.type = type;
    return times;
}

void CJournalStatistics::Add(JournalOutcome outcome, std::uint32_t type, std::int64_t arrivedMs,
    std::optional<std::int64_t> shownMs, std::int64_t endedMs, std::string_view desk)
{
    ++m_counts[outcome];
    // Only answered questions add times and desk counts; the other outcomes are only counted.
    if (outcome != JournalOutcome::Answered)
        return;
    if (!desk.empty()) {
        const auto it = m_desks.find(desk);
        if (it == m_desks.end())
            m_desks.emplace(std::string(desk), 1);
        else
            ++it->second;
    }
    TypeTimes& times = Times(type);
    ++times.figures.answered;
    // Wait runs from arrival to end; a negative difference is clamped to 0.
    times.waitMs.push_back(std::max<std::int64_t>(endedMs - arrivedMs, 0));
    if (shownMs) {
        const std::int64_t answerMs = std::max<std::int64_t>(endedMs - *shownMs, 0);
        times.answerMs.push_back(answerMs);
        ++times.figures.answerTimeBuckets[AnswerTimeBucket(answerMs)];
    }
}

void CJournalStatistics::Finish(OutcomeCounts& counts, std::vector<TypeFigures>& types)
{
    // Types 0 to 3 are created even with no answers, so they are listed with zero figures; the map
    // lists the types in ascending order.
    for (std::uint32_t type = 0; type <= 3; ++type)
        Times(type);
    counts = m_counts;
    types.clear();
    for (auto& [type, times] : m_types) {
        times.figures.answerTime = SummariseTimes(times.answerMs);
        times.figures.waitTime = SummariseTimes(times.waitMs);
        types.push_back(times.figures);
    }
}

std::vector<DeskAnswers> CJournalStatistics::Desks() const
{
    std::vector<DeskAnswers> desks;
    for (const auto& [desk, answered] : m_desks)
        desks.push_back({desk, answered});
    // The stable sort keeps the map's name order among equal counts, so a:3, b:5, c:3 comes out as
    // b, a, c.
    std::stable_sort(
        desks.begin(), desks.end(), [](const DeskAnswers& a, const DeskAnswers& b) { return a.answered > b.answered; });
    return desks;
}

} // namespace kx
