/*
 * Hands out contiguous runs of fixed-size units from one mapped data region, tracked by side
 * tables: a slot table holding each unit's allocation id, a free bitmap with one bit per unit, and
 * per-chunk dirty and recent bitmaps for returning pages. Allocate finds the lowest fitting run in
 * the bitmap, stamps its slots with a fresh id and clears its bits. Free walks forward while the
 * slots carry that id and sets the bits again. ReleaseFreePages gives wholly free, not recently
 * used chunks back with madvise, a batch at a time. Table state changes under m_lock.
 */
#include "Socket/BlockPool.h"

#include "Socket/AutoLock.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>

namespace kx {

CBlockPool::~CBlockPool()
{
    // Cleared before the regions go, so Valid reports false while they are released.
    m_valid.exchange(0);
    ReleaseRegions();
}

// Returns every region and zeroes every size and pointer, but leaves m_cursor and m_idCounter as
// they are; each failure path in Create goes through it, so a failed Create leaves an empty pool.
void CBlockPool::ReleaseRegions()
{
    m_data.Free();
    m_slotRegion.Free();
    m_freeMapRegion.Free();
    m_dirtyRegion.Free();
    m_dirty = nullptr;
    m_recentRegion.Free();
    m_recent = nullptr;
    m_chunkUnits = 0;
    m_chunkCount = 0;
    m_base = nullptr;
    m_slots = nullptr;
    m_freeMap = nullptr;
    m_freeMapWords = 0;
    m_firstFreeWord = 0;
    m_unitSize = 0;
    m_unitCount = 0;
    m_usedCount = 0;
    m_usedHint.store(0, std::memory_order_relaxed);
}

int CBlockPool::Create(std::uint32_t unitSize, std::uint32_t unitCount)
{
    if (unitSize == 0 || unitCount == 0)
        return 0;
    // From here until the new tables are ready, Allocate and Free return at their entry check.
    m_valid.exchange(0);
    // An earlier Create's regions are released in full; fresh pages arrive zero-filled, so the slot
    // table needs no clearing.
    ReleaseRegions();
    m_unitCount = unitCount;
    m_unitSize = unitSize;
    m_slots = static_cast<Slot*>(m_slotRegion.Allocate(std::size_t(unitCount) * sizeof(Slot)));
    if (!m_slots) {
        ReleaseRegions();
        return 0;
    }
    m_base = static_cast<std::uint8_t*>(m_data.Allocate(std::size_t(unitCount) * unitSize));
    // Bitmap words are rounded up: 100 units need 2 words, and the second uses only its low 36
    // bits.
    const std::uint32_t words = unitCount / 64 + (unitCount % 64 ? 1 : 0);
    m_freeMap = static_cast<std::uint64_t*>(m_freeMapRegion.Allocate(std::size_t(words) * sizeof(std::uint64_t)));
    if (!m_base || !m_freeMap) {
        ReleaseRegions();
        return 0;
    }
    m_freeMapWords = words;
    // Chunks are tracked only when the unit size divides 64 KiB. Unit size 256 gives 256 units per
    // chunk, and 1000 units give 4 chunks, the last holding 232. Unit size 96 leaves m_chunkUnits
    // 0 and m_dirty null, so nothing is released.
    if (kReleaseChunkBytes % unitSize == 0) {
        m_chunkUnits = static_cast<std::uint32_t>(kReleaseChunkBytes / unitSize);
        m_chunkCount = unitCount / m_chunkUnits + (unitCount % m_chunkUnits ? 1 : 0);
        const std::size_t bitBytes = (std::size_t(m_chunkCount) + 63) / 64 * sizeof(std::uint64_t);
        m_dirty = static_cast<std::uint64_t*>(m_dirtyRegion.Allocate(bitBytes));
        m_recent = static_cast<std::uint64_t*>(m_recentRegion.Allocate(bitBytes));
        if (!m_dirty || !m_recent) {
            ReleaseRegions();
            return 0;
        }
    }
    // Only bits 0 .. unitCount - 1 are set, so the padding bits of the last word stay clear and
    // FindRun never counts them as free.
    MarkFree(0, unitCount, true);
    if (m_cursor >= unitCount)
        m_cursor = 0;
    m_valid.exchange(1);
    return 1;
}

void* CBlockPool::Allocate(std::size_t bytes, bool zeroed)
{
    if (bytes == 0 || m_valid.load() == 0)
        return nullptr;
    // Rounded up in 64 bits, so a huge request is not truncated before the check: 300 bytes of
    // 256-byte units need 2 units.
    const std::uint64_t need64 = bytes / m_unitSize + (bytes % m_unitSize ? 1 : 0);
    CAutoLock guard(m_lock);
    guard.Lock();
    // A run longer than the free units can never be found.
    if (need64 > m_unitCount - m_usedCount)
        return nullptr;
    const std::uint32_t need = static_cast<std::uint32_t>(need64);
    std::uint32_t start = 0;
    if (!FindRun(need, start))
        return nullptr;
    // The counter is advanced only here, under the lock; when it wraps, the value 0 is skipped.
    std::uint32_t id = m_idCounter.fetch_add(1) + 1;
    if (id == 0) // a free unit carries id 0; never hand that out
        id = m_idCounter.fetch_add(1) + 1;
    for (std::uint32_t i = 0; i < need; ++i)
        m_slots[start + i] = Slot {1, id};
    MarkFree(start, need, false);
    // Every chunk the run touches is marked dirty, so ReleaseFreePages looks at it, and recent, so
    // the next such call leaves it alone once.
    if (m_dirty)
        for (std::uint32_t c = start / m_chunkUnits; c <= (start + need - 1) / m_chunkUnits; ++c) {
            m_dirty[c / 64] |= std::uint64_t {1} << (c % 64);
            m_recent[c / 64] |= std::uint64_t {1} << (c % 64);
        }
    m_usedCount += need;
    m_usedHint.store(m_usedCount, std::memory_order_relaxed);
    m_cursor = start + need;
    std::uint8_t* result = m_base + std::size_t(start) * m_unitSize;
    if (zeroed)
        std::memset(result, 0, std::size_t(need) * m_unitSize);
    return result;
}

bool CBlockPool::FindRun(std::uint32_t need, std::uint32_t& start)
{
    // First fit over the free map: whole words at a time, bit runs only inside partly used words.
    std::uint64_t run = 0;
    std::uint32_t runStart = 0;
    bool fullSoFar = true;
    // Scanning starts at m_firstFreeWord; while every word seen so far is fully used, the hint
    // moves past it, so later searches skip that full prefix.
    for (std::uint32_t w = m_firstFreeWord; w < m_freeMapWords; ++w) {
        const std::uint64_t bits = m_freeMap[w];
        if (bits == 0) {
            run = 0;
            if (fullSoFar)
                m_firstFreeWord = w + 1;
            continue;
        }
        fullSoFar = false;
        // A fully free word starts or extends the run by 64 units without looking at single bits.
        if (bits == ~std::uint64_t {0}) {
            if (run == 0)
                runStart = w * 64;
            run += 64;
        } else {
            unsigned pos = 0;
            while (pos < 64) {
                // rest holds the bits from pos upward: ctz of rest counts used units to skip, and
                // ctz of ~rest counts the free ones that follow. For bits 0b0110 from pos 0, one
                // unit is skipped, then a run of 2 starts at unit 1.
                const std::uint64_t rest = bits >> pos;
                if (rest == 0) {
                    run = 0;
                    break;
                }
                const auto used = static_cast<unsigned>(__builtin_ctzll(rest));
                if (used > 0) {
                    run = 0;
                    pos += used;
                    continue;
                }
                // rest's top pos bits are clear, so ~rest is never 0 here.
                const auto ones = static_cast<unsigned>(__builtin_ctzll(~rest));
                if (run == 0)
                    runStart = w * 64 + pos;
                run += ones;
                // Stopping here keeps the run at its lowest start; a run that reaches bit 63
                // carries into the next word.
                if (run >= need)
                    break;
                pos += ones;
            }
        }
        if (run >= need) {
            start = runStart;
            return true;
        }
    }
    return false;
}

namespace {

// Calls visit(word index, mask) for the free-map bits of units first .. first + count - 1, word by
// word, while it returns true; false when a call returned false.
template<class Visit> bool ForEachWord(std::uint32_t first, std::uint32_t count, Visit visit)
{
    // Example: first 60 with count 10 visits word 0 with bits 60..63, then word 1 with bits 0..5.
    const std::uint32_t end = first + count;
    for (std::uint32_t unit = first; unit < end;) {
        const std::uint32_t bit = unit % 64;
        const std::uint32_t span = std::min<std::uint32_t>(64 - bit, end - unit);
        // Span 64 is handled apart because shifting a 64-bit 1 left by 64 is undefined.
        const std::uint64_t mask = (span == 64 ? ~std::uint64_t {0} : ((std::uint64_t {1} << span) - 1)) << bit;
        if (!visit(unit / 64, mask))
            return false;
        unit += span;
    }
    return true;
}

} // namespace

void CBlockPool::MarkFree(std::uint32_t first, std::uint32_t count, bool free)
{
    ForEachWord(first, count, [&](std::uint32_t word, std::uint64_t mask) {
        if (free)
            m_freeMap[word] |= mask;
        else
            m_freeMap[word] &= ~mask;
        return true;
    });
    // Freeing below the hint lowers it, which keeps the rule that no free unit lies below
    // m_firstFreeWord.
    if (free && first / 64 < m_firstFreeWord)
        m_firstFreeWord = first / 64;
}

bool CBlockPool::AllFree(std::uint32_t first, std::uint32_t count) const
{
    return ForEachWord(
        first, count, [&](std::uint32_t word, std::uint64_t mask) { return (m_freeMap[word] & mask) == mask; });
}

std::size_t CBlockPool::ReleaseFreePages()
{
    constexpr std::uint32_t kChunksPerLock = 16; // bounds how long an allocation can wait for the lock
    std::size_t released = 0;
    // next survives across lock holds, so each batch resumes where the previous one ended; the
    // lock is taken again for each batch.
    for (std::uint32_t next = 0;;) {
        CAutoLock guard(m_lock);
        guard.Lock();
        if (!m_dirty || m_valid.load() == 0 || next >= m_chunkCount)
            return released;
        // Neighbouring releasable chunks go back in one call, under the lock: no allocation can
        // take their units while their pages go.
        std::uint32_t runFirst = 0, runCount = 0;
        auto releaseRun = [&] {
            if (runCount == 0)
                return;
            const std::uint32_t first = runFirst * m_chunkUnits;
            // The last chunk may be partial: with 1000 units of 256 bytes, it covers 232 units.
            const std::uint32_t units = std::min(runCount * m_chunkUnits, m_unitCount - first);
            const std::size_t bytes = std::size_t(units) * m_unitSize;
            // Dirty bits are cleared only when madvise succeeds, so a failed call leaves the
            // chunks for a later pass.
            if (madvise(m_base + std::size_t(first) * m_unitSize, bytes, MADV_DONTNEED) == 0) {
                for (std::uint32_t c = runFirst; c < runFirst + runCount; ++c)
                    m_dirty[c / 64] &= ~(std::uint64_t {1} << (c % 64));
                released += bytes;
            }
            runCount = 0;
        };
        for (std::uint32_t done = 0; next < m_chunkCount && done < kChunksPerLock; ++next) {
            const std::uint64_t bit = std::uint64_t {1} << (next % 64);
            if ((m_dirty[next / 64] & bit) == 0) {
                releaseRun();
                if (m_dirty[next / 64] == 0)
                    next = (next / 64) * 64 + 63; // the rest of this word is clean too
                continue;
            }
            ++done;
            if (m_recent[next / 64] & bit) {
                m_recent[next / 64] &= ~bit; // used since the last call: looked at again next time
                releaseRun();
                continue;
            }
            const std::uint32_t first = next * m_chunkUnits;
            // A dirty, not recent chunk with any unit in use ends the run and stays dirty.
            if (!AllFree(first, std::min(m_chunkUnits, m_unitCount - first))) {
                releaseRun();
                continue;
            }
            if (runCount == 0)
                runFirst = next;
            ++runCount;
        }
        releaseRun();
    }
}

// Read without the lock, since m_base and m_unitSize change only in Create, Destroy and the
// destructor. The result is signed so that -1 stays apart from every 32-bit index.
std::int64_t CBlockPool::IndexOf(const void* p) const
{
    if (!p || !m_base)
        return -1;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(m_base);
    if (addr < base)
        return -1;
    const std::uintptr_t offset = addr - base;
    if (offset % m_unitSize != 0)
        return -1;
    const std::uintptr_t index = offset / m_unitSize;
    if (index >= m_unitCount)
        return -1;
    return static_cast<std::int64_t>(index);
}

int CBlockPool::Free(void* p)
{
    if (!p || m_valid.load() == 0)
        return 0;
    const std::int64_t found = IndexOf(p);
    if (found < 0)
        return 0;
    std::uint32_t index = static_cast<std::uint32_t>(found);
    CAutoLock guard(m_lock);
    guard.Lock();
    if (!m_slots[index].inUse)
        return 0;
    const std::uint32_t id = m_slots[index].id;
    const std::uint32_t first = index;
    // The walk stops at a free unit, at a unit with another id, or at the end of the region;
    // freeing from a unit inside an allocation leaves that allocation's leading units in use.
    while (index < m_unitCount && m_slots[index].inUse && m_slots[index].id == id) {
        m_slots[index] = Slot {0, 0};
        --m_usedCount;
        ++index;
    }
    m_usedHint.store(m_usedCount, std::memory_order_relaxed);
    MarkFree(first, index - first, true);
    return 1;
}

int CBlockPool::Destroy()
{
    // The exchange makes a second Destroy return 0 and turns away new Allocate and Free calls
    // before the lock is taken.
    if (m_valid.exchange(0) == 0)
        return 0;
    CAutoLock guard(m_lock);
    guard.Lock();
    if (!m_base || !m_slots)
        return 0;
    ReleaseRegions();
    m_cursor = 0;
    return 1;
}

std::uint32_t CBlockPool::UsedCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_usedCount;
}

std::uint32_t CBlockPool::Cursor() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cursor;
}

std::uint32_t CBlockPool::IdAt(std::uint32_t index) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_slots || index >= m_unitCount || !m_slots[index].inUse)
        return 0;
    return m_slots[index].id;
}

} // namespace kx
