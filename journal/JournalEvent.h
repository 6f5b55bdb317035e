#pragma once

#include "journal/JournalArrival.h"
#include "journal/JournalOutcome.h"

#include <cstdint>
#include <string>

namespace kx {

// One step of a question's life as queued for the writer thread. `id` is the question's number
// within this run of the journal (from 1); the writer turns it into a row id.
struct JournalEvent {
    enum class Kind : std::uint8_t {
        Arrived, // arrival
        Shown, // timeMs: first shown
        Saved, // text: picture file name
        Ended, // timeMs, outcome, text: answer, forwardedTo, desk
        EndWaiting, // the journal closes: every question of this run still waiting stopped at timeMs
    };
    Kind kind = Kind::Arrived;
    std::int64_t id = 0;
    std::int64_t timeMs = 0;
    JournalOutcome outcome = JournalOutcome::Answered;
    JournalArrival arrival;
    std::string text;
    std::string forwardedTo;
    std::string desk;
};

} // namespace kx
