#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kx {

// Decides which trace lines are written and which are counted as repeats, so that a client that
// makes the same failure over and over cannot grow the trace file line by line.
// A line (source file, line number and message) is written when it comes first; the same line coming
// again within kWindowMs of that is only counted. Once the window has closed, a count above zero
// becomes one summary line: the same file and line, the message followed by " ... repeated N times",
// stamped with the time of the last repeat. The next time the line comes it is written again and a
// new window starts. Up to kSlots different lines are watched at once; a further one takes the slot
// of the oldest window, whose summary is due at once.
// Thread contract: not thread-safe; its owner serialises the calls.
class CTraceRepeatFilter {
public:
    static constexpr int kSlots = 32;
    static constexpr std::int64_t kWindowMs = 10000;
    static constexpr std::size_t kFileSize = 160; // longer source file names are compared by their start
    static constexpr std::size_t kMessageSize = 256; // longer messages are compared by length and hash

    // A summary line to write.
    struct Summary {
        char sourceFile[kFileSize];
        int line;
        char message[kMessageSize];
        std::uint32_t repeats;
        std::time_t lastWhen;
    };
    // Summaries due from one call, in the order their windows opened; never more than kSlots.
    struct Due {
        int count = 0;
        Summary items[kSlots];
    };

    CTraceRepeatFilter() = default;

    // True when the line is to be written now; false when it is a counted repeat. `nowMs` is a
    // steady clock, `when` the line's wall-clock time. Summaries of windows closed by nowMs go to
    // `due` first (cleared on entry), and the summary of a slot taken for this line.
    bool Offer(const char* sourceFile, int line, const char* message, std::int64_t nowMs, std::time_t when, Due& due);
    // Summaries of the windows closed by nowMs (cleared on entry).
    void TakeDue(std::int64_t nowMs, Due& due);
    // Summaries of every window, closed or not (cleared on entry): at the end.
    void TakeAll(Due& due);
    // True while some repeat is counted and its summary not yet taken.
    bool Counting() const;

private:
    struct Slot {
        bool used;
        char sourceFile[kFileSize];
        int line;
        char message[kMessageSize];
        std::size_t messageLength;
        std::uint64_t messageHash;
        std::int64_t windowStartMs;
        std::uint32_t repeats;
        std::time_t lastWhen;
    };

    // Ends the slot's window: its summary to `due` when a repeat was counted.
    static void Close(Slot& slot, Due& due);

    Slot m_slots[kSlots] = {};
};

} // namespace kx
