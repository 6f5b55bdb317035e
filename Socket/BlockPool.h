#pragma once

#include "Socket/MemoryBlock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kx {

// Fixed-size units in one committed region; an allocation is one contiguous run of units, the lowest
// free run that fits (so the pages in use stay few and low however long the pool serves). Every
// allocation is zero-filled.
// Thread contract: Create/Destroy on the owner thread before/after use; everything else any thread.
class CBlockPool {
public:
    CBlockPool() = default;
    ~CBlockPool();
    CBlockPool(const CBlockPool&) = delete;
    CBlockPool& operator=(const CBlockPool&) = delete;

    // 1, or 0 when an argument is 0 or a region cannot be mapped. A second Create replaces both regions.
    int Create(std::uint32_t unitSize, std::uint32_t unitCount);
    // Zeroed run of ceil(bytes / unit size) units, or null (bytes 0, pool invalid, no run free).
    // A failed allocation leaves the pool as it was. `zeroed` false: the caller overwrites every
    // byte before anyone reads it, so the fill is skipped.
    void* Allocate(std::size_t bytes, bool zeroed = true);
    // Frees from the unit at `p` to the end of the allocation that unit belongs to.
    // 1 when units were freed; 0 for null, an invalid pool, a pointer off a unit boundary,
    // outside the region or on a free unit.
    int Free(void* p);
    // 1, or 0 when the pool is not valid.
    int Destroy();
    // Gives the pages of every wholly free chunk (kReleaseChunkBytes, aligned) that was used since its
    // last release, and not since the previous call, back to the system: memory the pool no longer
    // holds stops counting as resident, while memory that is freed and taken again all the time (a
    // busy server) is not faulted in again and again. Takes the lock for a few chunks at a time. The
    // bytes released. Any thread; a pool whose unit does not divide a chunk releases nothing.
    std::size_t ReleaseFreePages();

    static constexpr std::size_t kReleaseChunkBytes = 64 * 1024;

    // Unit index of `p` when it lies on a unit boundary inside the region, else -1. Any thread.
    std::int64_t IndexOf(const void* p) const;

    std::uint32_t UnitCount() const { return m_unitCount; }
    std::uint32_t UnitSize() const { return m_unitSize; }
    bool Valid() const { return m_valid.load() != 0; }
    // Snapshot values for diagnostics and tests; any thread.
    std::uint32_t UsedCount() const;
    // The used count without the lock (a hint that may be a moment old). Any thread.
    std::uint32_t UsedHint() const { return m_usedHint.load(std::memory_order_relaxed); }
    // Unit after the last successful allocation.
    std::uint32_t Cursor() const;
    // Allocation id of unit `index` (0 when free or out of range).
    std::uint32_t IdAt(std::uint32_t index) const;

private:
    struct Slot {
        std::uint32_t inUse;
        std::uint32_t id;
    };

    void ReleaseRegions();
    // m_lock held. Lowest start of `need` free units, or false.
    bool FindRun(std::uint32_t need, std::uint32_t& start);
    void MarkFree(std::uint32_t first, std::uint32_t count, bool free); // m_lock held
    bool AllFree(std::uint32_t first, std::uint32_t count) const; // m_lock held

    CMemoryBlock m_data;
    std::uint8_t* m_base = nullptr;
    std::uint32_t m_unitSize = 0;
    std::uint32_t m_unitCount = 0;
    std::uint32_t m_cursor = 0; // guarded by m_lock
    CMemoryBlock m_slotRegion;
    Slot* m_slots = nullptr; // guarded by m_lock
    // One bit per unit, set while the unit is free; bits past the last unit stay clear.
    CMemoryBlock m_freeMapRegion;
    std::uint64_t* m_freeMap = nullptr; // guarded by m_lock
    std::uint32_t m_freeMapWords = 0;
    std::uint32_t m_firstFreeWord = 0; // guarded by m_lock; no free unit below this word
    // One bit per release chunk, set once a unit of the chunk has been handed out since the chunk's
    // pages were last released.
    CMemoryBlock m_dirtyRegion;
    std::uint64_t* m_dirty = nullptr; // guarded by m_lock
    // One bit per release chunk, set when a unit of it is handed out, cleared by ReleaseFreePages.
    CMemoryBlock m_recentRegion;
    std::uint64_t* m_recent = nullptr; // guarded by m_lock
    std::uint32_t m_chunkUnits = 0; // units per release chunk; 0: no release
    std::uint32_t m_chunkCount = 0;
    mutable std::mutex m_lock;
    std::atomic<std::uint32_t> m_idCounter {0};
    std::uint32_t m_usedCount = 0; // guarded by m_lock
    std::atomic<std::uint32_t> m_usedHint {0}; // m_usedCount, stored whenever it changes
    std::atomic<std::uint32_t> m_valid {0};
};

} // namespace kx
