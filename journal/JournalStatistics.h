#pragma once

#include "journal/JournalFigures.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kx {

// Gathers ended questions one at a time and turns them into counts and per-type figures. Kept
// apart from SQL so that the same rules serve every reader. One thread at a time.
class CJournalStatistics {
public:
    // desk: the desk that answered (empty: not known).
    void Add(JournalOutcome outcome, std::uint32_t type, std::int64_t arrivedMs, std::optional<std::int64_t> shownMs,
        std::int64_t endedMs, std::string_view desk = {});

    // The figures so far; types 0 to 3 are always listed.
    void Finish(OutcomeCounts& counts, std::vector<TypeFigures>& types);
    // Answers per named desk, most first, then by name.
    std::vector<DeskAnswers> Desks() const;

private:
    struct TypeTimes {
        TypeFigures figures;
        std::vector<std::int64_t> answerMs;
        std::vector<std::int64_t> waitMs;
    };
    TypeTimes& Times(std::uint32_t type);

    OutcomeCounts m_counts;
    std::map<std::uint32_t, TypeTimes> m_types;
    std::map<std::string, std::int64_t, std::less<>> m_desks;
};

} // namespace kx
