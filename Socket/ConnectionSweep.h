#pragma once

#include "Socket/MemoryBlock.h"

#include <cstdint>

namespace kx {

class CIOCPNet;
struct BufferedSocket;

// The reader's regular look at every connection of the engine: closes connections that delivered
// no message in time, stalled with their message's memory, or stayed open after their answer
// (answered linger), and, while every record is connected and clients wait in the listen backlog,
// makes room for them: answered connections first, then those without a question that have been
// silent longest. Each close is a loss report the reader then handles, with a trace line.
// Thread contract: construction on the engine's server thread; Run and Prepare on the reader.
class CConnectionSweep {
public:
    // A connection is given up for a waiting client only after this much silence, so that a client
    // just accepted has time to send.
    static constexpr std::int64_t kEvictMinSilenceMs = 1000;

    explicit CConnectionSweep(CIOCPNet& engine);
    CConnectionSweep(const CConnectionSweep&) = delete;
    CConnectionSweep& operator=(const CConnectionSweep&) = delete;

    // Room for one candidate per record. False when it cannot be mapped (no room is then made).
    bool Prepare(std::uint32_t records);
    // One sweep at engine time `now`.
    void Run(std::int64_t now);

private:
    struct Candidate {
        BufferedSocket* record;
        std::uint32_t id;
        std::int64_t since; // answer time, or last byte
    };
    enum class Verdict { Keep, Answered, NoQuestion };

    // What the sweep does with one connected record; closes it when its time is up (Keep).
    Verdict Visit(BufferedSocket* r, std::int64_t now);
    // Reports the connection lost when a time-out ends it now; `stalled`: the stall time-out did.
    bool TimedOut(BufferedSocket* r, std::int64_t now, bool& stalled) const;
    void Note(Verdict verdict, BufferedSocket* r, std::int64_t now);
    // Clients waiting in the listen backlog, as the system counts them.
    std::uint32_t Backlog() const;
    // Closes up to `count` candidates, answered ones first, then the longest silent.
    void MakeRoom(std::uint32_t count);
    // Closes the connection when `id` is still its arming and it may still be given up.
    bool Evict(const Candidate& c, bool answered);
    // Record's completion lock held, its arming current: ends both directions and reports it lost.
    void End(BufferedSocket* r) const;

    CIOCPNet& m_engine;
    CMemoryBlock m_region;
    Candidate* m_answered = nullptr; // reader only, one sweep's
    Candidate* m_silent = nullptr; // reader only, one sweep's
    std::uint32_t m_capacity = 0;
    std::uint32_t m_answeredCount = 0;
    std::uint32_t m_silentCount = 0;
};

} // namespace kx
