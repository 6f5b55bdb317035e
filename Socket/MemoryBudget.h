#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kx {

// One bound on the memory of questions: the bodies of messages being received (the engine's) and
// the bytes of questions delivered and still kept by whoever took them (the server run's), against
// one limit. A message whose bytes do not fit waits (back-pressure) until a charge comes back.
// The last eighth of the limit is kept for messages of at most kSmallMessageBytes, so that large
// questions kept for a long time never shut small ones out.
// Shared by the engine and every charge taken from it (a charge may outlive the engine).
// Thread contract: any thread.
class CMemoryBudget {
public:
    static constexpr std::uint64_t kSmallMessageBytes = 1024 * 1024;
    // Called after bytes came back through Release (never under a lock of the budget's caller).
    using Listener = void (*)(void* context);

    explicit CMemoryBudget(std::uint64_t limitBytes);
    CMemoryBudget(const CMemoryBudget&) = delete;
    CMemoryBudget& operator=(const CMemoryBudget&) = delete;

    // Takes `bytes` when they fit now; false (nothing taken) otherwise.
    bool TryTake(std::uint64_t bytes);
    // False when `bytes` could never be taken, not even with nothing else charged.
    bool CanEverTake(std::uint64_t bytes) const;
    // Gives `bytes` back without telling the listener (for a caller that looks at its waiters itself).
    void GiveBack(std::uint64_t bytes);
    // Gives `bytes` back and tells the listener.
    void Release(std::uint64_t bytes);
    // The listener told of every Release; null: nobody. Once it returns, an earlier listener is not
    // running and is never called again.
    void SetListener(Listener listener, void* context);

    std::uint64_t Limit() const { return m_limit; }
    std::uint64_t Used() const { return m_used.load(); }
    // Bursts so far: a burst begins when a message first has to wait for the limit, and ends when the
    // memory in use has fallen below half the limit (so that one burst is told of once).
    std::uint32_t Bursts() const { return m_bursts.load(); }
    // Bytes given back through Release since the last call (what the holders freed).
    std::uint64_t TakeReleasedBytes() { return m_released.exchange(0); }

private:
    const std::uint64_t m_limit;
    const std::uint64_t m_reserve; // kept for small messages
    std::atomic<std::uint64_t> m_used {0};
    std::atomic<bool> m_atLimit {false}; // a burst is on
    std::atomic<std::uint32_t> m_bursts {0};
    std::atomic<std::uint64_t> m_released {0};
    std::mutex m_listenerLock; // held while the listener runs and while it is changed
    Listener m_listener = nullptr; // guarded by m_listenerLock
    void* m_listenerContext = nullptr; // guarded by m_listenerLock
};

// Bytes charged to a memory budget, given back when the charge ends (destruction, Release or a new
// value moved in). Keep it with the bytes it stands for, as long as they are kept. Move-only.
// Thread contract: one thread at a time per charge; any thread.
class CMemoryCharge {
public:
    CMemoryCharge() = default;
    // Adopts `bytes` already taken from `budget`.
    CMemoryCharge(std::shared_ptr<CMemoryBudget> budget, std::uint64_t bytes);
    ~CMemoryCharge() { Release(); }
    CMemoryCharge(CMemoryCharge&& other) noexcept;
    CMemoryCharge& operator=(CMemoryCharge&& other) noexcept;
    CMemoryCharge(const CMemoryCharge&) = delete;
    CMemoryCharge& operator=(const CMemoryCharge&) = delete;

    void Release();
    std::uint64_t Bytes() const { return m_bytes; }

private:
    std::shared_ptr<CMemoryBudget> m_budget;
    std::uint64_t m_bytes = 0;
};

} // namespace kx
