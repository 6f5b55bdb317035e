// The statistics feed reads snapshots on its own thread; the file may come and go between reads.

#include "journal/StatisticsFeed.h"

#include "tests/journal/HandMadeJournal.h"
#include "tests/journal/TimeZone.h"
#include "tests/support/TempFolder.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace kx;
using namespace kx::test;

namespace {

// The feed calls Deliver's callback on its own thread. Snapshots queue up in m_snapshots under
// m_mutex, and Next takes them off on the test thread in delivery order.
class StatisticsFeedTest : public ::testing::Test {
protected:
    std::string Journal() const { return m_folder.File("journal.sqlite"); }
    // The next snapshot delivered, waited for at most 20 s.
    bool Next(StatisticsSnapshot& snapshot)
    {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a snapshot that arrived before the wait began, as well as
        // spurious wake-ups; after 20 s without one, Next gives false.
        if (!m_delivered.wait_for(lock, std::chrono::seconds(20), [&] { return !m_snapshots.empty(); }))
            return false;
        snapshot = m_snapshots.front();
        m_snapshots.erase(m_snapshots.begin());
        return true;
    }
    std::function<void(StatisticsSnapshot)> Deliver()
    {
        return [this](StatisticsSnapshot snapshot) {
            {
                std::lock_guard lock(m_mutex);
                m_snapshots.push_back(std::move(snapshot));
            }
            // The notify happens after the lock is released, so the woken test thread does not
            // block on it at once.
            m_delivered.notify_all();
        };
    }

    // m_zone is declared first, so it is destroyed last. Each feed is local to its test and ends
    // before these members, which its callback uses through this.
    CTimeZone m_zone {"UTC0"};
    CTempFolder m_folder;
    std::mutex m_mutex;
    std::condition_variable m_delivered;
    std::vector<StatisticsSnapshot> m_snapshots; // guarded by m_mutex
};

TEST_F(StatisticsFeedTest, ReadsTodayAndTheSessionOnceTheFileIsThere)
{
    CStatisticsFeed feed(Journal(), Deliver());
    StatisticsSnapshot snapshot;
    feed.Request(kJournalNow, kHandMadeSessionStart);
    // The first request comes before the file exists: it is answered with Missing and zero counts,
    // not with a failure.
    ASSERT_TRUE(Next(snapshot));
    EXPECT_EQ(snapshot.status, JournalReadStatus::Missing);
    EXPECT_EQ(snapshot.today.counts.Total(), 0);

    ASSERT_TRUE(WriteHandMadeJournal(Journal()));
    feed.Request(kJournalNow, kHandMadeSessionStart);
    ASSERT_TRUE(Next(snapshot));
    ASSERT_EQ(snapshot.status, JournalReadStatus::Ok) << snapshot.error;
    EXPECT_EQ(snapshot.nowMs, kJournalNow);
    EXPECT_EQ(snapshot.today.counts.Total(), 23);
    EXPECT_EQ(snapshot.session.counts.Total(), 15);
    // This 40000 ms is the 40.0 s p90 that the dialog shows for type 1, in both ranges.
    EXPECT_EQ(snapshot.today.types[1].answerTime.p90Ms, 40000);
    EXPECT_EQ(snapshot.session.types[1].answerTime.p90Ms, 40000);
    EXPECT_EQ(snapshot.session.types[1].answered, 1);
    EXPECT_EQ(snapshot.today.hourly.answers[22], 10);
}

TEST_F(StatisticsFeedTest, EndsWithRequestsStillWaiting)
{
    ASSERT_TRUE(WriteHandMadeJournal(Journal()));
    CStatisticsFeed feed(Journal(), Deliver());
    // There is no expectation: the feed is destroyed with requests still queued, and the test ends
    // only if its destructor returns.
    for (int i = 0; i < 50; ++i)
        feed.Request(kJournalNow, kHandMadeSessionStart);
}

} // namespace
