// The memory of questions is recycled: a block given back is handed out again for a size of its
// class, free blocks are kept only up to the limit, and a payload keeps its memory charge and the
// pool itself until its last holder lets go.
#include "relay/QuestionPool.h"

#include "Socket/MemoryBudget.h"
#include "relay/Question.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace kx;

namespace {

TEST(QuestionPoolTest, ABlockGivenBackServesTheNextSizeOfItsClass)
{
    const struct {
        std::size_t given;
        std::size_t next;
        bool same; // the same block again
    } cases[] = {
        {0, 64, true}, // the smallest class
        {64, 65, false}, {100, 112, true}, // four classes to a power of two: 97..112
        {100, 113, false}, {20000, 20480, true}, {20000, 20481, false}, {200000, 229376, true}, {200000, 229377, false},
        {CQuestionPool::kLargestKept + 1, CQuestionPool::kLargestKept + 1, false}, // never kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.given << " then " << c.next);
        CQuestionPool pool(64u << 20);
        void* first = pool.Take(c.given);
        std::memset(first, 0xab, c.given); // the whole size is usable
        pool.Give(first, c.given);
        void* next = pool.Take(c.next);
        std::memset(next, 0xcd, c.next);
        EXPECT_EQ(next == first, c.same);
        pool.Give(next, c.next);
    }
}

TEST(QuestionPoolTest, KeepsFreeBlocksOnlyUpToItsLimit)
{
    CQuestionPool pool(100000);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i)
        blocks.push_back(pool.Take(20000)); // 20480 bytes each
    for (void* block : blocks)
        pool.Give(block, 20000);
    EXPECT_EQ(pool.KeptBytes(), 4u * 20480); // the fifth would pass the limit
    pool.SetKeptLimit(50000);
    EXPECT_EQ(pool.KeptBytes(), 2u * 20480);
    pool.SetKeptLimit(0);
    EXPECT_EQ(pool.KeptBytes(), 0u);
}

TEST(QuestionPoolTest, APayloadKeepsItsChargeAndThePoolUntilItsLastHolderLetsGo)
{
    auto budget = std::make_shared<CMemoryBudget>(1u << 20);
    std::vector<std::uint8_t> picture(5000);
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(budget->TryTake(picture.size()));

    auto pool = std::make_shared<CQuestionPool>(1u << 20);
    QuestionBytes bytes = pool->CopyBytes(picture.data(), picture.size(), CMemoryCharge(budget, picture.size()));
    auto question = std::allocate_shared<Question>(CPoolAllocator<Question>(pool));
    question->record.Data = bytes;
    const std::weak_ptr<CQuestionPool> watch = pool;
    pool.reset(); // the run that made them has ended
    bytes.reset();

    ASSERT_NE(question->record.Data, nullptr);
    EXPECT_EQ(std::memcmp(question->record.Data.get(), picture.data(), picture.size()), 0);
    EXPECT_EQ(budget->Used(), picture.size());
    EXPECT_FALSE(watch.expired());
    QuestionPtr shared = question;
    question.reset();
    EXPECT_EQ(budget->Used(), picture.size()); // one holder is left
    shared.reset();
    EXPECT_EQ(budget->Used(), 0u);
    EXPECT_TRUE(watch.expired());
}

} // namespace
