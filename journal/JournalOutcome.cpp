/*
 * Maps each outcome to the fixed name stored in the outcome column, and back again, through one
 * name table indexed by the enumerator's value.
 */
#include "journal/JournalOutcome.h"

namespace kx {

namespace {

constexpr const char* kNames[kJournalOutcomeCount]
    = {"answered", "gone", "rejected", "send_failed", "stopped", "forwarded"};

} // namespace

const char* JournalOutcomeName(JournalOutcome outcome)
{
    const auto index = static_cast<std::size_t>(outcome);
    // A value outside the table gives an empty string instead of reading past the table's end.
    return index < kJournalOutcomeCount ? kNames[index] : "";
}

bool ParseJournalOutcome(std::string_view name, JournalOutcome& outcome)
{
    for (std::size_t i = 0; i < kJournalOutcomeCount; ++i) {
        if (name == kNames[i]) {
            outcome = static_cast<JournalOutcome>(i);
            return true;
        }
    }
    return false;
}

} // namespace kx
