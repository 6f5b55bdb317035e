#pragma once

#include <atomic>
#include <cstdint>

namespace kx {

// Auto-reset event that wakes the engine's reader: one Set releases one Wait (or the next one to
// wait); Sets while already set count once. A Set costs no system call unless a thread sleeps in Wait,
// and a woken Wait takes no lock on its way out.
// Thread contract: any thread.
class CReadSignal {
public:
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;

    CReadSignal() = default;
    CReadSignal(const CReadSignal&) = delete;
    CReadSignal& operator=(const CReadSignal&) = delete;

    void Set();
    // True when signalled (the signal is consumed), false when timeoutMs passed. kInfinite: no limit.
    bool Wait(unsigned timeoutMs = kInfinite);

private:
    std::atomic<std::uint32_t> m_set {0}; // the futex word: 1 while signalled
    std::atomic<std::uint32_t> m_sleepers {0};
};

} // namespace kx
