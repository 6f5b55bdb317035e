#pragma once

#include <cstdint>

namespace kx::bench {

struct LoadResult {
    long requests = 0; // answers received within the measured time
    long errors = 0; // refused, reset or short connections, and requests left unanswered
    double seconds = 0;
    long p50Us = 0;
    long p99Us = 0;
    long maxUs = 0;
};

// Keeps `connections` connections to 127.0.0.1:port busy for `seconds`: each connects, sends one
// request (48-byte header + `payload` bytes, framed), waits for the 296-byte answer and closes, then
// starts again, after `warmUpSeconds` of warm-up that is not counted. Single-threaded, non-blocking.
// Requests counted are those started and answered within the measured time; latency runs from the
// connect to the answer's last byte.
LoadResult RunLoad(
    std::uint16_t port, int connections, std::uint32_t payload, double seconds, double warmUpSeconds = 1);

} // namespace kx::bench
