#include "Socket/MemoryBudget.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace kx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

struct TakeCase {
    const char* name;
    std::uint64_t used; // taken before, in small pieces
    std::uint64_t bytes;
    bool taken;
    bool ever;
};

class MemoryBudgetTake : public testing::TestWithParam<TakeCase> { };

// A limit of 16 MiB keeps its last 2 MiB for messages of at most 1 MiB.
TEST_P(MemoryBudgetTake, TakesWhatFitsAndKeepsTheReserveForSmallMessages)
{
    const TakeCase& c = GetParam();
    CMemoryBudget budget(16 * kMiB);
    for (std::uint64_t done = 0; done < c.used; done += kMiB)
        ASSERT_TRUE(budget.TryTake(kMiB));
    EXPECT_EQ(budget.TryTake(c.bytes), c.taken);
    EXPECT_EQ(budget.Used(), c.used + (c.taken ? c.bytes : 0));
    EXPECT_EQ(budget.CanEverTake(c.bytes), c.ever);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryBudgetTake,
    testing::Values(TakeCase {"LargeIntoEmpty", 0, 14 * kMiB, true, true},
        TakeCase {"LargeIntoTheReserve", 0, 14 * kMiB + 1, false, false},
        TakeCase {"LargeBesideOthers", 12 * kMiB, 2 * kMiB, true, true},
        TakeCase {"LargeWhenOnlyTheReserveIsLeft", 14 * kMiB, 2 * kMiB, false, true},
        TakeCase {"SmallIntoTheReserve", 14 * kMiB, kMiB, true, true},
        TakeCase {"SmallBeyondTheLimit", 16 * kMiB, 1, false, true},
        TakeCase {"LargerThanTheLimit", 0, 17 * kMiB, false, false}),
    [](const testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

// A burst starts with the first refusal and ends when half the limit is free again: refusals in
// between are one burst.
TEST(MemoryBudgetTest, RefusalsAreCountedInBurstsThatEndBelowHalfTheLimit)
{
    CMemoryBudget budget(8 * kMiB);
    ASSERT_TRUE(budget.TryTake(7 * kMiB));
    EXPECT_EQ(budget.Bursts(), 0u);
    EXPECT_FALSE(budget.TryTake(kMiB + 1));
    EXPECT_FALSE(budget.TryTake(kMiB + 1));
    EXPECT_EQ(budget.Bursts(), 1u);
    budget.GiveBack(3 * kMiB); // 4 MiB in use: not below half
    EXPECT_FALSE(budget.TryTake(5 * kMiB));
    EXPECT_EQ(budget.Bursts(), 1u);
    budget.GiveBack(kMiB); // 3 MiB: the burst is over
    EXPECT_FALSE(budget.TryTake(6 * kMiB));
    EXPECT_EQ(budget.Bursts(), 2u);
}

// A charge gives its bytes back once, when it ends or is replaced, and tells the listener; it keeps
// its budget alive after everyone else let go of it.
TEST(MemoryBudgetTest, ChargeGivesItsBytesBackOnceAndTellsTheListener)
{
    auto budget = std::make_shared<CMemoryBudget>(8 * kMiB);
    int told = 0;
    budget->SetListener([](void* count) { ++*static_cast<int*>(count); }, &told);
    ASSERT_TRUE(budget->TryTake(3 * kMiB));
    ASSERT_TRUE(budget->TryTake(kMiB));
    CMemoryCharge first(budget, 3 * kMiB);
    CMemoryCharge second(budget, kMiB);
    CMemoryCharge moved(std::move(first));
    EXPECT_EQ(first.Bytes(), 0u);
    EXPECT_EQ(moved.Bytes(), 3 * kMiB);
    moved = std::move(second); // the 3 MiB go back
    EXPECT_EQ(budget->Used(), kMiB);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(budget->TakeReleasedBytes(), 3 * kMiB);
    EXPECT_EQ(budget->TakeReleasedBytes(), 0u);
    budget->SetListener(nullptr, nullptr);
    std::weak_ptr<CMemoryBudget> alive = budget;
    budget.reset();
    EXPECT_FALSE(alive.expired());
    moved.Release();
    moved.Release();
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(CMemoryCharge().Bytes(), 0u);
}

} // namespace
} // namespace kx
