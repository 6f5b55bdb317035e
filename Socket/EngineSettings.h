#pragma once

#include <cstdint>

namespace kx {

// What one engine run is told before it serves (CIOCPNet::Configure), with the station's defaults.
struct EngineSettings {
    static constexpr unsigned kDefaultMessageTimeoutMs = 60000;
    static constexpr unsigned kDefaultStallTimeoutMs = 30000;
    static constexpr unsigned kDefaultAnsweredLingerMs = 10000;

    // A connection with no question waiting (user word 0) is closed when it has delivered no complete
    // message this long after connecting (time spent waiting for memory included), or when a partly
    // received message that has its memory has had no byte for stallTimeoutMs; 0 switches one off.
    unsigned messageTimeoutMs = kDefaultMessageTimeoutMs;
    unsigned stallTimeoutMs = kDefaultStallTimeoutMs;
    // Once its answer is written (CIOCPNet::TCPWriteIfArmed) a connection is read no more and is
    // closed when the client closes it or this long after the answer (0: at once).
    unsigned answeredLingerMs = kDefaultAnsweredLingerMs;
    // The memory budget (CMemoryBudget): bytes of messages being received and of questions kept by
    // whoever took their charge; 0: DefaultMemoryLimitBytes().
    std::uint64_t memoryLimitBytes = 0;

    // A quarter of the machine's physical memory, at least 256 MiB.
    static std::uint64_t DefaultMemoryLimitBytes();
    // The memory limit in force: memoryLimitBytes, or the default when it is 0.
    std::uint64_t MemoryLimitInForce() const;
};

} // namespace kx
