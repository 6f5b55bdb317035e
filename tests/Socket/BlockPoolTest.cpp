#include "Socket/BlockPool.h"

#include "Socket/AutoLock.h"
#include "Socket/MemoryBlock.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kx {
namespace {

constexpr std::uint32_t kUnit = 16;

std::uint32_t UnitOf(const CBlockPool& pool, const void* p)
{
    return static_cast<std::uint32_t>(pool.IndexOf(p));
}

TEST(MemoryBlockTest, AllocateReplacesAndFreeReportsWhetherARegionExisted)
{
    CMemoryBlock block;
    EXPECT_EQ(block.Free(), 0);
    auto* first = static_cast<unsigned char*>(block.Allocate(8192));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0] | first[8191], 0); // pages arrive zero-filled
    ASSERT_NE(block.Allocate(4096), nullptr);
    EXPECT_EQ(block.Size(), 4096u);
    EXPECT_EQ(block.Free(), 1);
    EXPECT_EQ(block.Get(), nullptr);
    EXPECT_EQ(block.Allocate(0), nullptr);
}

TEST(BlockPoolTest, CreateRejectsZeroArgumentsAndDestroyOnlyOnce)
{
    CBlockPool pool;
    EXPECT_EQ(pool.Create(0, 8), 0);
    EXPECT_EQ(pool.Create(kUnit, 0), 0);
    EXPECT_EQ(pool.Allocate(1), nullptr); // never created
    EXPECT_EQ(pool.Destroy(), 0);
    ASSERT_EQ(pool.Create(kUnit, 8), 1);
    ASSERT_EQ(pool.Create(kUnit, 8), 1); // a second Create replaces the regions
    EXPECT_NE(pool.Allocate(kUnit), nullptr);
    EXPECT_EQ(pool.Destroy(), 1);
    EXPECT_EQ(pool.Destroy(), 0);
    EXPECT_EQ(pool.Allocate(1), nullptr);
    EXPECT_EQ(pool.UnitCount(), 0u);
}

TEST(BlockPoolTest, RejectedAllocationsLeaveThePoolUnchanged)
{
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, 8), 1);
    void* a = pool.Allocate(3 * kUnit);
    ASSERT_NE(a, nullptr);
    const std::uint32_t cursor = pool.Cursor();
    for (std::size_t bytes : {std::size_t(0), std::size_t(9 * kUnit), std::size_t(6 * kUnit), std::size_t(1) << 40}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(pool.Allocate(bytes), nullptr);
        EXPECT_EQ(pool.Cursor(), cursor);
        EXPECT_EQ(pool.UsedCount(), 3u);
    }
    // Free units exist but not as one run: the whole search fails and still changes nothing.
    void* b = pool.Allocate(kUnit);
    void* c = pool.Allocate(kUnit);
    ASSERT_EQ(pool.Free(b), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool.Allocate(4 * kUnit), nullptr);
    EXPECT_EQ(pool.Cursor(), 5u);
    EXPECT_EQ(pool.UsedCount(), 4u);
}

TEST(BlockPoolTest, NextFitPlacesRunsBackToBackWithFreshIds)
{
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, 8), 1);
    void* p[3];
    for (int i = 0; i < 3; ++i) {
        p[i] = pool.Allocate(1);
        ASSERT_NE(p[i], nullptr);
        EXPECT_EQ(UnitOf(pool, p[i]), std::uint32_t(i));
        EXPECT_EQ(pool.IdAt(i), std::uint32_t(i + 1));
    }
    // A 17-byte request takes two units with one id.
    void* two = pool.Allocate(kUnit + 1);
    EXPECT_EQ(UnitOf(pool, two), 3u);
    EXPECT_EQ(pool.IdAt(3), 4u);
    EXPECT_EQ(pool.IdAt(4), 4u);
    EXPECT_EQ(pool.Cursor(), 5u);
    // Free does not move the cursor back; the freed unit is found again after the wrap.
    ASSERT_EQ(pool.Free(p[0]), 1);
    EXPECT_EQ(pool.Cursor(), 5u);
    EXPECT_EQ(pool.IdAt(0), 0u);
    EXPECT_EQ(UnitOf(pool, pool.Allocate(3 * kUnit)), 5u);
    EXPECT_EQ(UnitOf(pool, pool.Allocate(kUnit)), 0u);
}

TEST(BlockPoolTest, RunThatDoesNotFitBeforeTheEndWrapsInsteadOfSplitting)
{
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, 8), 1);
    void* head = pool.Allocate(5 * kUnit);
    ASSERT_EQ(pool.Free(head), 1);
    void* run = pool.Allocate(4 * kUnit); // 3 units left before the end
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(UnitOf(pool, run), 0u);
    EXPECT_EQ(pool.Cursor(), 4u);
}

// Freed runs are reused lowest first, so a long-serving pool keeps its allocations (and its resident
// pages) at the start of the region. Checked against a plain unit-by-unit first fit over random
// allocations and frees whose runs cross the free map's 64-unit words.
TEST(BlockPoolTest, AllocationsTakeTheLowestFreeRunThatFits)
{
    constexpr std::uint32_t kUnits = 300; // not a multiple of 64: the last word is partial
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, kUnits), 1);
    std::vector<int> owner(kUnits, -1); // model: which live allocation holds each unit
    std::vector<void*> live;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    for (int step = 0; step < 4000; ++step) {
        if (!live.empty() && next() % 100 < 45) {
            const std::size_t pick = next() % live.size();
            const std::uint32_t at = UnitOf(pool, live[pick]);
            const int tag = owner[at];
            for (std::uint32_t u = at; u < kUnits && owner[u] == tag; ++u)
                owner[u] = -1;
            ASSERT_EQ(pool.Free(live[pick]), 1);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
            continue;
        }
        const std::uint32_t need = 1 + next() % (next() % 4 == 0 ? 130 : 20);
        std::int64_t expected = -1;
        for (std::uint32_t u = 0, run = 0; u < kUnits; ++u) {
            run = owner[u] == -1 ? run + 1 : 0;
            if (run == need) {
                expected = static_cast<std::int64_t>(u + 1 - need);
                break;
            }
        }
        void* p = pool.Allocate(std::size_t(need) * kUnit);
        SCOPED_TRACE(step);
        if (expected < 0) {
            ASSERT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(UnitOf(pool, p), static_cast<std::uint32_t>(expected));
        const int tag = step;
        for (std::uint32_t u = 0; u < need; ++u)
            owner[static_cast<std::size_t>(expected) + u] = tag;
        live.push_back(p);
    }
    std::uint32_t used = 0;
    for (int o : owner)
        used += o != -1 ? 1 : 0;
    EXPECT_EQ(pool.UsedCount(), used);
}

TEST(BlockPoolTest, FreeHandlesForeignAndInteriorPointers)
{
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, 8), 1);
    auto* run = static_cast<std::uint8_t*>(pool.Allocate(4 * kUnit));
    auto* next = static_cast<std::uint8_t*>(pool.Allocate(kUnit));
    int outside = 0;
    struct Case {
        void* pointer;
        int result;
        std::uint32_t usedAfter;
    } const cases[] = {
        {nullptr, 0, 5}, {run + 1, 0, 5}, // not on a unit boundary
        {&outside, 0, 5}, {run + 8 * kUnit, 0, 5}, // just past the region
        {run + 2 * kUnit, 1, 3}, // interior: frees units 2 and 3 of the run only
        {run + 2 * kUnit, 0, 3}, // already free
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pool.Free(c.pointer), c.result);
        EXPECT_EQ(pool.UsedCount(), c.usedAfter);
    }
    EXPECT_NE(pool.IdAt(1), 0u);
    EXPECT_NE(pool.IdAt(4), 0u); // the next allocation was not touched
    EXPECT_EQ(pool.Free(next), 1);
    EXPECT_EQ(pool.Free(run), 1);
    EXPECT_EQ(pool.UsedCount(), 0u);
}

TEST(BlockPoolTest, EveryAllocationIsZeroFilled)
{
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, 4), 1);
    auto* first = static_cast<std::uint8_t*>(pool.Allocate(4 * kUnit));
    std::memset(first, 0xAB, 4 * kUnit);
    ASSERT_EQ(pool.Free(first), 1);
    auto* again = static_cast<std::uint8_t*>(pool.Allocate(4 * kUnit));
    ASSERT_EQ(again, first);
    EXPECT_TRUE(std::all_of(again, again + 4 * kUnit, [](std::uint8_t b) { return b == 0; }));
}

TEST(BlockPoolTest, ConcurrentAllocationsNeverOverlap)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    CBlockPool pool;
    ASSERT_EQ(pool.Create(kUnit, 256), 1);
    std::vector<std::vector<void*>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto* p = static_cast<std::uint8_t*>(pool.Allocate(kUnit * (1 + i % 3)));
                if (!p)
                    continue;
                std::memset(p, t + 1, kUnit);
                if (i % 50 == 0 && kept[t].size() < 10)
                    kept[t].push_back(p);
                else
                    pool.Free(p);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<void*> distinct;
    std::uint32_t units = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (void* p : kept[t]) {
            EXPECT_EQ(*static_cast<std::uint8_t*>(p), t + 1);
            distinct.insert(p);
            ++units;
        }
    }
    EXPECT_EQ(distinct.size(), units);
    for (int t = 0; t < kThreads; ++t)
        for (void* p : kept[t])
            EXPECT_EQ(pool.Free(p), 1);
    EXPECT_EQ(pool.UsedCount(), 0u);
}

// Pages of `bytes` at `p` that are resident now.
std::size_t ResidentPages(const void* p, std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> map((bytes + page - 1) / page);
    if (mincore(const_cast<void*>(p), bytes, map.data()) != 0)
        return SIZE_MAX;
    return static_cast<std::size_t>(std::count_if(map.begin(), map.end(), [](unsigned char m) { return m & 1; }));
}

// Memory given back to the pool stops counting as resident once its chunk is wholly free and idle;
// a chunk that still holds an allocation keeps its pages, and released memory comes back zero-filled.
TEST(BlockPoolTest, ReleaseFreePagesGivesWhollyFreeChunksBackToTheSystem)
{
    constexpr std::size_t kChunk = CBlockPool::kReleaseChunkBytes;
    CBlockPool pool;
    ASSERT_EQ(pool.Create(512, 8 * kChunk / 512), 1);
    auto* big = static_cast<std::uint8_t*>(pool.Allocate(3 * kChunk));
    auto* small = static_cast<std::uint8_t*>(pool.Allocate(512)); // in the fourth chunk
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    std::memset(big, 0xAB, 3 * kChunk);
    std::memset(small, 0xCD, 512);
    ASSERT_EQ(ResidentPages(big, 4 * kChunk), ResidentPages(big, 3 * kChunk) + 1);
    EXPECT_EQ(pool.ReleaseFreePages(), 0u); // nothing free that was used
    EXPECT_EQ(pool.Free(big), 1);
    EXPECT_EQ(pool.ReleaseFreePages(), 3 * kChunk);
    EXPECT_EQ(ResidentPages(big, 3 * kChunk), 0u);
    EXPECT_EQ(small[0], 0xCD); // its chunk is untouched
    EXPECT_EQ(pool.ReleaseFreePages(), 0u); // released once
    auto* again = static_cast<std::uint8_t*>(pool.Allocate(kChunk));
    ASSERT_EQ(again, big);
    EXPECT_EQ(*std::max_element(again, again + kChunk), 0);
    EXPECT_EQ(pool.Free(again), 1);
    EXPECT_EQ(pool.Free(small), 1);
    // A chunk used since the last call is left for the next one: a busy pool keeps its pages.
    EXPECT_EQ(pool.ReleaseFreePages(), kChunk); // the small allocation's, idle since the first call
    EXPECT_EQ(pool.ReleaseFreePages(), kChunk);
    EXPECT_EQ(pool.ReleaseFreePages(), 0u);
    CBlockPool odd; // a unit that does not divide a chunk: nothing is released, nothing breaks
    ASSERT_EQ(odd.Create(24, 100), 1);
    EXPECT_EQ(odd.Free(odd.Allocate(1000)), 1);
    EXPECT_EQ(odd.ReleaseFreePages(), 0u);
}

TEST(AutoLockTest, UnlockWithoutLockIsRefusedAndScopeEndReleases)
{
    std::mutex mutex;
    {
        CAutoLock guard(mutex);
        EXPECT_EQ(guard.Unlock(), -1);
        EXPECT_TRUE(mutex.try_lock()); // binding entered nothing
        mutex.unlock();
        EXPECT_EQ(guard.Lock(), 1);
        EXPECT_FALSE(mutex.try_lock());
        EXPECT_EQ(guard.Unlock(), 1);
        EXPECT_EQ(guard.Unlock(), -1);
        guard.Lock();
    }
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

} // namespace
} // namespace kx
