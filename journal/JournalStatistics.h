#pragma once

#include "journal/JournalFigures.h"

#include <map>
#include <optional>

namespace kx {

// Gathers ended questions one at a time and turns them into counts and per-type figures. Kept
// apart from SQL so that the same rules serve every reader. One thread at a time.
class CJournalStatistics {
public:
    void Add(JournalOutcome outcome, std::uint32_t type, std::int64_t arrivedMs, std::optional<std::int64_t> shownMs,
        std::int64_t endedMs);

    // The figures so far; types 0 to 3 are always listed.
    void Finish(OutcomeCounts& counts, std::vector<TypeFigures>& types);

private:
    struct TypeTimes {
        TypeFigures figures;
        std::vector<std::int64_t> answerMs;
        std::vector<std::int64_t> waitMs;
    };
    TypeTimes& Times(std::uint32_t type);

    OutcomeCounts m_counts;
    std::map<std::uint32_t, TypeTimes> m_types;
};

} // namespace kx
