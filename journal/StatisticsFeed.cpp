/*
 * Runs journal reads on a thread of its own. Request stores the newest SnapshotRequest under the
 * mutex and notifies. Run takes that request, builds a StatisticsSnapshot in Read without holding
 * the lock, and hands it to deliver. Only one request waits at a time, so a burst of requests
 * collapses into one read. The reader is opened on first use and kept open between reads. The
 * destructor sets stopping and joins the thread.
 */
#include "journal/StatisticsFeed.h"

#include "journal/JournalTime.h"
#include "platform/ThreadSignalStack.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

namespace kx {

namespace {

// The inputs of one read, copied out of the shared slot so that the read runs without the lock.
struct SnapshotRequest {
    std::int64_t nowMs;
    std::int64_t sessionStartMs;
};

} // namespace

struct CStatisticsFeed::Shared {
    void Run();
    StatisticsSnapshot Read(const SnapshotRequest& request);

    std::string path;
    std::function<void(StatisticsSnapshot)> deliver;
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<SnapshotRequest> request; // guarded by mutex
    bool stopping = false; // guarded by mutex
    CJournalReader reader; // feed thread only
    std::thread thread;
};

StatisticsSnapshot CStatisticsFeed::Shared::Read(const SnapshotRequest& request)
{
    StatisticsSnapshot snapshot;
    snapshot.nowMs = request.nowMs;
    if (!reader.IsOpen()) {
        // A failed open returns at once with that status and error and no figures; the next
        // request tries to open again.
        snapshot.status = reader.Open(path, snapshot.error);
        if (snapshot.status != JournalReadStatus::Ok)
            return snapshot;
    }
    // Both ranges keep JournalRange's default end, so each runs from its own start: the local
    // midnight of nowMs, or the start of the session.
    const JournalRange today {LocalDayStartMs(request.nowMs), JournalRange {}.toMs};
    const JournalRange session {request.sessionStartMs, JournalRange {}.toMs};
    if (!reader.Figures(today, request.nowMs, snapshot.today, snapshot.error)
        || !reader.Figures(session, request.nowMs, snapshot.session, snapshot.error)) {
        // Opened afresh next time: the file may have been replaced.
        reader.Close();
        snapshot.status = JournalReadStatus::Unreadable;
    }
    return snapshot;
}

void CStatisticsFeed::Shared::Run()
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-stats-read");
    for (;;) {
        SnapshotRequest next {};
        {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and a notify that arrived before this thread
            // began to wait.
            wake.wait(lock, [&] { return stopping || request.has_value(); });
            // Stopping is checked first, so a request still waiting at destruction is dropped and
            // never read.
            if (stopping)
                break;
            next = *request;
            request.reset();
        }
        // deliver runs outside the lock, so Request never blocks behind a read or a delivery.
        deliver(Read(next));
    }
    // The reader is closed here because it is only ever used on this thread.
    reader.Close();
}

CStatisticsFeed::CStatisticsFeed(std::string path, std::function<void(StatisticsSnapshot)> deliver)
    : m_shared(std::make_unique<Shared>())
{
    m_shared->path = std::move(path);
    m_shared->deliver = std::move(deliver);
    // The thread holds a raw pointer. Shared stays alive in m_shared until the destructor has
    // joined the thread, so the pointer stays valid for the thread's whole life.
    m_shared->thread = std::thread([shared = m_shared.get()] { shared->Run(); });
}

CStatisticsFeed::~CStatisticsFeed()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_one();
    // Joined before m_shared is destroyed, because Run still uses Shared until it returns.
    m_shared->thread.join();
}

void CStatisticsFeed::Request(std::int64_t nowMs, std::int64_t sessionStartMs)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // Overwrites any request the thread has not yet taken.
        m_shared->request = SnapshotRequest {nowMs, sessionStartMs};
    }
    m_shared->wake.notify_one();
}

} // namespace kx
