#pragma once

#include <cstddef>
#include <string_view>

namespace kx {

// How a question left the station; stored by name in the journal's outcome column.
enum class JournalOutcome : int {
    Answered = 0, // the answer was sent
    Gone = 1, // the client closed its connection first
    Rejected = 2, // the operator rejected it
    SendFailed = 3, // writing the answer failed
    Stopped = 4, // the server stopped (or the station ended) while it waited
    Forwarded = 5, // handed on to another station
};

constexpr std::size_t kJournalOutcomeCount = 6;

// "answered", "gone", "rejected", "send_failed", "stopped", "forwarded". Any thread.
const char* JournalOutcomeName(JournalOutcome outcome);

// The outcome stored under name; false for any other text. Any thread.
bool ParseJournalOutcome(std::string_view name, JournalOutcome& outcome);

} // namespace kx
