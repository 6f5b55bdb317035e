// The run's road to its owner: questions and losses from many threads come out in the order each
// thread put them, a question always before its loss, and the owner is woken once per batch.
#include "relay/QuestionInbox.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

using namespace kx;

namespace {

QuestionPtr MakeQuestion(QuestionId id)
{
    auto question = std::make_shared<Question>();
    question->id = id;
    return question;
}

TEST(QuestionInboxTest, EachThreadsQuestionsAndLossesKeepTheirOrderAndABatchWakesOnce)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::atomic<int> wakes {0};
    CQuestionInbox inbox([&wakes] { wakes.fetch_add(1); });

    std::vector<std::thread> runs;
    for (int t = 0; t < kThreads; ++t) {
        runs.emplace_back([&inbox, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const QuestionId id = QuestionId(t) * kPerThread + QuestionId(i) + 1;
                inbox.Arrived(MakeQuestion(id));
                if (i % 3 == 0)
                    inbox.Gone(id);
                if (i % 500 == 0)
                    inbox.OutWithTarget(i);
            }
        });
    }
    // The owner takes in by slices while the threads put, as the station's intake does.
    std::vector<InboxItem> taken;
    std::size_t slices = 0;
    const auto takeSome = [&] {
        ++slices;
        return inbox.Take(taken, 16);
    };
    for (int round = 0; round < 200; ++round)
        takeSome();
    for (std::thread& run : runs)
        run.join();
    while (takeSome()) { }

    std::map<QuestionId, int> seen; // 1: arrived, 2: gone
    std::vector<QuestionId> lastOfThread(kThreads, 0);
    std::size_t items = 0;
    for (const InboxItem& item : taken) {
        ++items;
        if (item.kind == InboxItem::Kind::OutWithTarget)
            continue;
        const int thread = static_cast<int>((item.id - 1) / kPerThread);
        if (item.kind == InboxItem::Kind::Arrived) {
            ASSERT_EQ(item.question->id, item.id);
            EXPECT_EQ(seen[item.id], 0) << item.id;
            EXPECT_GT(item.id, lastOfThread[static_cast<std::size_t>(thread)]); // in the thread's order
            lastOfThread[static_cast<std::size_t>(thread)] = item.id;
            seen[item.id] = 1;
        } else {
            EXPECT_EQ(seen[item.id], 1) << item.id; // its question came first
            seen[item.id] = 2;
        }
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kPerThread));
    EXPECT_EQ(items, std::size_t(kThreads * (kPerThread + (kPerThread + 2) / 3 + 4)));
    // A wake-up only when something came while nothing waited: never one per item.
    EXPECT_GE(wakes.load(), 1);
    EXPECT_LE(static_cast<std::size_t>(wakes.load()), slices);
    EXPECT_LT(wakes.load(), kThreads * kPerThread);
}

TEST(QuestionInboxTest, AnEmptiedInboxWakesItsOwnerAgainForTheNextItem)
{
    int wakes = 0;
    CQuestionInbox inbox([&wakes] { ++wakes; });
    std::vector<InboxItem> taken;
    inbox.Arrived(MakeQuestion(1));
    inbox.Gone(1);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(inbox.Take(taken, 1)); // more left: the owner takes the rest in a turn of its own
    inbox.Arrived(MakeQuestion(2));
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(inbox.Take(taken, 10));
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[1].kind, InboxItem::Kind::Gone);
    inbox.Gone(2);
    EXPECT_EQ(wakes, 2);
}

} // namespace
