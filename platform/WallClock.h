#pragma once

#include <chrono>
#include <cstdint>

namespace kx {

// Milliseconds since the epoch (UTC) by the system clock: the times the journal and the logs keep.
// Any thread.
inline std::int64_t WallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace kx
