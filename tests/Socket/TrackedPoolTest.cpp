#include "Socket/TrackedPool.h"

#include "Socket/BlockPool.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kx {
namespace {

constexpr std::uint32_t kUnit = 32;

TEST(TrackedPoolTest, FreeFindsOnlyWhatItHandedOut)
{
    CBlockPool backing;
    ASSERT_EQ(backing.Create(kUnit, 16), 1);
    CTrackedPool tracked;
    EXPECT_EQ(tracked.Allocate(8), nullptr); // not attached
    ASSERT_EQ(tracked.Attach(&backing), 1);
    auto* a = static_cast<char*>(tracked.Allocate(3 * kUnit));
    void* b = tracked.Allocate(kUnit);
    void* direct = backing.Allocate(kUnit);
    ASSERT_TRUE(a && b && direct);
    EXPECT_EQ(tracked.NodeCount(), 2u);
    int local = 0;
    struct Case {
        void* pointer;
        int result;
    } const cases[] = {
        {nullptr, 0}, {direct, 0}, // from the backing pool, never handed out here
        {&local, 0}, {a + kUnit, 0}, // inside an allocation: not an allocation of its own
        {a + 1, 0}, {a, 1}, {a, 0}, // second free
    };
    for (const Case& c : cases)
        EXPECT_EQ(tracked.Free(c.pointer), c.result);
    EXPECT_EQ(backing.UsedCount(), 2u); // b and direct
    EXPECT_EQ(tracked.NodeCount(), 1u);
    tracked.FreeAll();
    EXPECT_EQ(backing.UsedCount(), 1u); // only direct is left
    EXPECT_EQ(tracked.Free(b), 0);
}

TEST(TrackedPoolTest, AllocationBeyondTheNodeLimitIsUntracked)
{
    CBlockPool backing;
    ASSERT_EQ(backing.Create(kUnit, 16), 1);
    CTrackedPool tracked;
    ASSERT_EQ(tracked.Attach(&backing, 2), 1);
    void* first = tracked.Allocate(1);
    void* second = tracked.Allocate(1);
    void* untracked = tracked.Allocate(1);
    ASSERT_NE(untracked, nullptr); // still handed out
    EXPECT_EQ(tracked.NodeCount(), 2u);
    EXPECT_EQ(tracked.Free(untracked), 0);
    EXPECT_EQ(backing.UsedCount(), 3u);
    tracked.FreeAll();
    EXPECT_EQ(backing.UsedCount(), 1u); // FreeAll leaves the untracked one alone
    EXPECT_EQ(backing.Free(untracked), 1);
    (void)first;
    (void)second;
}

TEST(TrackedPoolTest, ManyLiveAllocationsFreeInAnyOrder)
{
    constexpr std::uint32_t kCount = 5000;
    CBlockPool backing;
    ASSERT_EQ(backing.Create(kUnit, kCount), 1);
    CTrackedPool tracked;
    ASSERT_EQ(tracked.Attach(&backing), 1);
    std::vector<void*> live;
    for (std::uint32_t i = 0; i < kCount; ++i)
        live.push_back(tracked.Allocate(kUnit));
    ASSERT_EQ(backing.UsedCount(), kCount); // every unit has a node: nothing untracked
    // Free the middle, then odd, then the rest: head, tail and interior unlinks all happen.
    EXPECT_EQ(tracked.Free(live[kCount / 2 + 1]), 1);
    for (std::uint32_t i = 1; i < kCount; i += 2)
        EXPECT_EQ(tracked.Free(live[i]), i == kCount / 2 + 1 ? 0 : 1);
    EXPECT_EQ(tracked.Free(live.back()), 0); // kCount - 1 is odd: already freed
    EXPECT_EQ(tracked.Free(live.front()), 1);
    EXPECT_EQ(tracked.NodeCount(), kCount / 2 - 1);
    tracked.FreeAll();
    EXPECT_EQ(backing.UsedCount(), 0u);
}

TEST(TrackedPoolTest, ConcurrentAllocateAndFree)
{
    CBlockPool backing;
    ASSERT_EQ(backing.Create(kUnit, 1024), 1);
    CTrackedPool tracked;
    ASSERT_EQ(tracked.Attach(&backing), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<void*> mine;
            for (int i = 0; i < 3000; ++i) {
                if (void* p = tracked.Allocate(kUnit * (1 + i % 2)))
                    mine.push_back(p);
                if (mine.size() > 20) {
                    EXPECT_EQ(tracked.Free(mine.front()), 1);
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine)
                EXPECT_EQ(tracked.Free(p), 1);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tracked.NodeCount(), 0u);
    EXPECT_EQ(backing.UsedCount(), 0u);
}

} // namespace
} // namespace kx
