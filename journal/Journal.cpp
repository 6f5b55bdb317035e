#include "journal/Journal.h"

#include "journal/JournalEvent.h"
#include "journal/JournalSchema.h"
#include "journal/JournalTime.h"
#include "journal/JournalWriter.h"
#include "platform/ThreadSignalStack.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kx {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kEventsPerTransaction = 1000;
// Retention deletes in small transactions so that reports queued meanwhile are written first.
constexpr int kRowsPerRemoval = 500;
constexpr std::int64_t kRetentionPeriodMs = kMsPerHour;
// Room kept in the reporters' queue between rounds (a burst beyond it gives its memory back).
constexpr std::size_t kKeptQueueCapacity = 8192;

} // namespace

struct CJournal::Shared {
    explicit Shared(JournalSettings given)
        : settings(std::move(given))
        , path(JournalPathIn(settings.folder))
        , keepDays(settings.keepDays)
    {
        if (!settings.clock)
            settings.clock = JournalNowMs;
        sessionStartMs = settings.clock();
    }

    void Push(JournalEvent&& event, bool assignId, QuestionId* id);
    void Report(JournalEvent::Kind kind, QuestionId id, std::int64_t timeMs, JournalOutcome outcome, std::string text,
        std::string forwardedTo, std::string desk = {});
    void Run();

    // Writer-thread steps.
    bool WaitForWork(std::vector<JournalEvent>& incoming);
    std::size_t TakeIn(std::vector<JournalEvent>& incoming);
    std::size_t DropBeyondBound();
    void LoseHeld();
    void RunWithoutFile();
    void TryOpen();
    void WriteHeld();
    void RunRetention();
    void Lose(QuestionId id);
    std::size_t DropLostReports();
    void Failed(const std::string& reason);
    void Notify(JournalNotice::Kind kind, std::int64_t rows, std::string reason = {});
    void Publish(std::size_t settled);

    JournalSettings settings;
    const std::string path;
    std::int64_t sessionStartMs = 0;
    const std::thread::id owner = std::this_thread::get_id();

    mutable std::mutex mutex;
    std::condition_variable wake; // the writer waits on it
    std::condition_variable settledChanged; // Flush waits on it
    std::vector<JournalEvent> queue; // guarded by mutex
    QuestionId lastId = 0; // guarded by mutex
    std::uint64_t reported = 0; // guarded by mutex: events queued so far
    std::uint64_t settled = 0; // guarded by mutex: events written, skipped or lost
    bool stopping = false; // guarded by mutex
    bool retentionDue = true; // guarded by mutex
    int keepDays; // guarded by mutex
    JournalState state; // guarded by mutex

    // Writer thread only.
    std::unique_ptr<CJournalWriter> writer;
    std::vector<JournalEvent> held;
    bool failing = false;
    int retryDelayMs = 0;
    SteadyClock::time_point nextTry;
    std::int64_t nextRetentionMs = 0;
    // Questions whose record is incomplete; their later reports are dropped too, so that a row is
    // either whole or counted as lost.
    std::unordered_set<QuestionId> lostIds;
    std::int64_t lostInFailure = 0;
    std::int64_t written = 0, lost = 0, removed = 0, failedTries = 0;

    std::thread thread;
};

void CJournal::Shared::Push(JournalEvent&& event, bool assignId, QuestionId* id)
{
    bool wasEmpty;
    {
        std::lock_guard lock(mutex);
        if (assignId) {
            event.id = ++lastId;
            *id = event.id;
        }
        wasEmpty = queue.empty();
        queue.push_back(std::move(event));
        ++reported;
    }
    // A queue that was not empty has already woken the writer, which takes all of it.
    if (wasEmpty)
        wake.notify_one();
}

void CJournal::Shared::Report(JournalEvent::Kind kind, QuestionId id, std::int64_t timeMs, JournalOutcome outcome,
    std::string text, std::string forwardedTo, std::string desk)
{
    if (id <= 0)
        return; // a question the journal never gave out
    JournalEvent event;
    event.kind = kind;
    event.id = id;
    event.timeMs = timeMs;
    event.outcome = outcome;
    event.text = std::move(text);
    event.forwardedTo = std::move(forwardedTo);
    event.desk = std::move(desk);
    Push(std::move(event), false, nullptr);
}

void CJournal::Shared::Notify(JournalNotice::Kind kind, std::int64_t rows, std::string reason)
{
    if (!settings.notify)
        return;
    JournalNotice notice;
    notice.kind = kind;
    notice.rows = rows;
    notice.reason = std::move(reason);
    settings.notify(notice);
}

void CJournal::Shared::Publish(std::size_t settledNow)
{
    {
        std::lock_guard lock(mutex);
        settled += settledNow;
        state.questionsWritten = written;
        state.questionsLost = lost;
        state.rowsRemoved = removed;
        state.eventsHeld = held.size() + queue.size();
        state.failedTries = failedTries;
        state.failing = failing;
    }
    settledChanged.notify_all();
}

void CJournal::Shared::Lose(QuestionId id)
{
    if (id != 0 && lostIds.insert(id).second) {
        ++lostInFailure;
        ++lost;
    }
}

// Drops the held reports of questions already lost; how many.
std::size_t CJournal::Shared::DropLostReports()
{
    if (lostIds.empty())
        return 0;
    return std::erase_if(held, [&](const JournalEvent& event) { return lostIds.count(event.id) != 0; });
}

void CJournal::Shared::Failed(const std::string& reason)
{
    ++failedTries;
    if (!failing) {
        failing = true;
        retryDelayMs = settings.retryFirstMs;
        Notify(JournalNotice::Kind::Failing, 0, reason);
    } else {
        retryDelayMs = std::min(retryDelayMs * 2, settings.retryMaxMs);
    }
    nextTry = SteadyClock::now() + std::chrono::milliseconds(retryDelayMs);
}

void CJournal::Shared::TryOpen()
{
    std::string error;
    std::int64_t closedWaiting = 0;
    if (!writer->Open(error, closedWaiting)) {
        Failed(error);
        return;
    }
    if (closedWaiting > 0)
        Notify(JournalNotice::Kind::ClosedWaiting, closedWaiting);
}

void CJournal::Shared::WriteHeld()
{
    std::size_t done = 0;
    while (done < held.size()) {
        const std::size_t count = std::min(kEventsPerTransaction, held.size() - done);
        std::vector<QuestionId> skipped;
        std::string error;
        if (writer->Write(held.data() + done, count, skipped, error) != CJournalWriter::WriteResult::Written) {
            Failed(error);
            break;
        }
        for (std::size_t i = done; i < done + count; ++i) {
            if (held[i].kind == JournalEvent::Kind::Arrived
                && std::find(skipped.begin(), skipped.end(), held[i].id) == skipped.end())
                ++written;
        }
        for (QuestionId id : skipped)
            Lose(id);
        done += count;
    }
    // A failed write closes the file; open with everything written, the failure is over (also
    // when there was nothing to write).
    if (failing && writer->IsOpen() && done == held.size()) {
        failing = false;
        Notify(JournalNotice::Kind::Recovered, lostInFailure);
        lostInFailure = 0;
    }
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(done));
    Publish(done);
}

void CJournal::Shared::RunRetention()
{
    int days;
    {
        std::lock_guard lock(mutex);
        days = keepDays;
    }
    const std::int64_t now = settings.clock();
    if (days > 0) {
        const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * kMsPerDay;
        for (;;) {
            std::string error;
            const int count = writer->RemoveEndedBefore(cutoff, kRowsPerRemoval, error);
            if (count < 0) {
                Failed(error);
                return;
            }
            removed += count;
            if (count < kRowsPerRemoval)
                break;
            std::lock_guard lock(mutex);
            if (!queue.empty() || stopping)
                return; // reports first; the pass goes on afterwards
        }
    }
    nextRetentionMs = now + kRetentionPeriodMs;
    std::lock_guard lock(mutex);
    retentionDue = false;
}

// Waits until there are reports, a stop, a retry or a retention pass due, and takes the reporters'
// queue into incoming; whether the journal is stopping.
bool CJournal::Shared::WaitForWork(std::vector<JournalEvent>& incoming)
{
    std::unique_lock lock(mutex);
    const auto ready = [&] {
        if (!queue.empty() || stopping)
            return true;
        if (failing || !writer->IsOpen())
            return SteadyClock::now() >= nextTry;
        return retentionDue || settings.clock() >= nextRetentionMs;
    };
    while (!ready()) {
        auto until = nextTry;
        if (!failing && writer->IsOpen()) {
            const std::int64_t wait = std::max<std::int64_t>(nextRetentionMs - settings.clock(), 1);
            until = SteadyClock::now() + std::chrono::milliseconds(std::min<std::int64_t>(wait, kRetentionPeriodMs));
        }
        wake.wait_until(lock, until);
    }
    incoming.swap(queue);
    if (!retentionDue && settings.clock() >= nextRetentionMs)
        retentionDue = true;
    return stopping;
}

// Moves incoming behind the held reports; how many reports went as later ones of a lost question.
std::size_t CJournal::Shared::TakeIn(std::vector<JournalEvent>& incoming)
{
    held.insert(held.end(), std::make_move_iterator(incoming.begin()), std::make_move_iterator(incoming.end()));
    if (incoming.capacity() > kKeptQueueCapacity)
        incoming = {};
    else
        incoming.clear();
    // Later reports of a question already lost go too, so that its row is not half written.
    return DropLostReports();
}

// Keeps the newest maxHeldEvents reports while the file fails; how many went.
std::size_t CJournal::Shared::DropBeyondBound()
{
    if (held.size() <= settings.maxHeldEvents)
        return 0;
    const std::size_t beyond = held.size() - settings.maxHeldEvents;
    for (std::size_t i = 0; i < beyond; ++i)
        Lose(held[i].id);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(beyond));
    return beyond + DropLostReports();
}

// At the end: what is still held is not on record.
void CJournal::Shared::LoseHeld()
{
    if (!held.empty()) {
        for (const JournalEvent& event : held)
            Lose(event.id);
        const std::size_t count = held.size();
        held.clear();
        Publish(count);
    }
    if (failing && lostInFailure > 0)
        Notify(JournalNotice::Kind::LostOnClose, lostInFailure);
}

// A folder that may not keep files is never tried: one notice, and every report is let go at once.
void CJournal::Shared::RunWithoutFile()
{
    failing = true;
    Publish(0); // Flush returns at once from now on: nothing will be written
    Notify(JournalNotice::Kind::NoFile, 0, settings.folderRefused);
    std::vector<JournalEvent> incoming;
    for (;;) {
        bool stop;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [&] { return !queue.empty() || stopping; });
            incoming.swap(queue);
            stop = stopping;
        }
        lost += std::count_if(incoming.begin(), incoming.end(),
            [](const JournalEvent& event) { return event.kind == JournalEvent::Kind::Arrived; });
        Publish(incoming.size());
        incoming.clear();
        if (stop)
            return;
    }
}

void CJournal::Shared::Run()
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-journal");
    if (!settings.folderRefused.empty()) {
        RunWithoutFile();
        return;
    }
    writer = std::make_unique<CJournalWriter>(path);
    nextTry = SteadyClock::now();
    // Swapped with the reporters' queue each round: it goes back empty but with its capacity, so
    // that reporting does not grow a vector from nothing after every round.
    std::vector<JournalEvent> incoming;
    for (;;) {
        const bool stop = WaitForWork(incoming);
        std::size_t droppedNow = TakeIn(incoming);
        if (!writer->IsOpen() && (stop || SteadyClock::now() >= nextTry))
            TryOpen();
        if (writer->IsOpen())
            WriteHeld();
        droppedNow += DropBeyondBound();
        Publish(droppedNow);
        if (stop)
            break;
        bool retention;
        {
            std::lock_guard lock(mutex);
            retention = retentionDue && queue.empty();
        }
        if (retention && writer->IsOpen()) {
            RunRetention();
            Publish(0);
        }
    }
    LoseHeld();
    writer.reset();
}

CJournal::CJournal(JournalSettings settings)
    : m_shared(std::make_unique<Shared>(std::move(settings)))
{
    m_shared->thread = std::thread([shared = m_shared.get()] { shared->Run(); });
}

CJournal::~CJournal()
{
    assert(std::this_thread::get_id() == m_shared->owner);
    JournalEvent closing;
    closing.kind = JournalEvent::Kind::EndWaiting;
    closing.timeMs = m_shared->settings.clock();
    m_shared->Push(std::move(closing), false, nullptr);
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_one();
    m_shared->thread.join();
}

CJournal::QuestionId CJournal::Arrived(JournalArrival arrival)
{
    JournalEvent event;
    event.kind = JournalEvent::Kind::Arrived;
    event.arrival = std::move(arrival);
    QuestionId id = 0;
    m_shared->Push(std::move(event), true, &id);
    return id;
}

void CJournal::Shown(QuestionId id, std::int64_t shownMs)
{
    m_shared->Report(JournalEvent::Kind::Shown, id, shownMs, JournalOutcome::Answered, {}, {});
}

void CJournal::Saved(QuestionId id, std::string fileName)
{
    m_shared->Report(JournalEvent::Kind::Saved, id, 0, JournalOutcome::Answered, std::move(fileName), {});
}

void CJournal::Ended(QuestionId id, JournalOutcome outcome, std::int64_t endedMs, std::string answer,
    std::string forwardedTo, std::string desk)
{
    m_shared->Report(
        JournalEvent::Kind::Ended, id, endedMs, outcome, std::move(answer), std::move(forwardedTo), std::move(desk));
}

void CJournal::SetKeepDays(int days)
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->keepDays = days;
        m_shared->retentionDue = true;
    }
    m_shared->wake.notify_one();
}

bool CJournal::Flush(int timeoutMs)
{
    assert(std::this_thread::get_id() != m_shared->thread.get_id()); // the writer would wait for itself
    std::unique_lock lock(m_shared->mutex);
    const std::uint64_t target = m_shared->reported;
    m_shared->settledChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
        [&] { return m_shared->state.failing || (m_shared->settled >= target && !m_shared->retentionDue); });
    return !m_shared->state.failing && m_shared->settled >= target && !m_shared->retentionDue;
}

JournalState CJournal::State() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->state;
}

const std::string& CJournal::Path() const
{
    return m_shared->path;
}

std::int64_t CJournal::SessionStartMs() const
{
    return m_shared->sessionStartMs;
}

} // namespace kx
