#include "queue/QuestionQueue.h"

#include "journal/Journal.h"
#include "platform/CodePage.h"
#include "platform/ThreadCheck.h"
#include "platform/WallClock.h"
#include "relay/AnswerRecord.h"
#include "relay/AnswerRoute.h"

#include <algorithm>
#include <deque>
#include <map>
#include <utility>

namespace kx {

struct CQuestionQueue::Impl {
    CThreadOwner owner {"queue's owner thread"};
    std::deque<QueueEntry> rows; // oldest first
    std::vector<CDesk*> desks; // in the order they joined
    std::deque<CDesk*> idle; // desks that hold nothing, the one waiting longest first
    std::vector<CQueueObserver*> observers;
    CQueueAuthority* authority = nullptr;

    template<typename Tell> void TellObservers(Tell&& tell)
    {
        for (CQueueObserver* observer : observers)
            tell(*observer);
    }

    int RowOf(QuestionId id) const
    {
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (rows[row].question->id == id)
                return static_cast<int>(row);
        return -1;
    }

    int RowHeldBy(const CDesk& desk) const
    {
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (rows[row].holder == &desk)
                return static_cast<int>(row);
        return -1;
    }

    // The oldest free question, not counting `except`; -1 when none.
    int OldestFree(QuestionId except = 0) const
    {
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (rows[row].Free() && rows[row].question->id != except)
                return static_cast<int>(row);
        return -1;
    }

    bool IsDesk(const CDesk& desk) const { return std::find(desks.begin(), desks.end(), &desk) != desks.end(); }

    void SetIdle(CDesk& desk, bool idleNow)
    {
        const auto it = std::find(idle.begin(), idle.end(), &desk);
        if (idleNow && it == idle.end())
            idle.push_back(&desk);
        else if (!idleNow && it != idle.end())
            idle.erase(it);
    }

    // The desk's question (if any) stays where it is, free.
    void Release(CDesk& desk)
    {
        const int row = RowHeldBy(desk);
        if (row < 0)
            return;
        rows[static_cast<std::size_t>(row)].holder = nullptr;
        TellObservers([row](CQueueObserver& o) { o.HolderChanged(row); });
    }
};

CQuestionQueue::CQuestionQueue(CJournal* journal)
    : m_impl(std::make_unique<Impl>())
    , m_journal(journal)
{
    m_impl->owner.Bind();
}

CQuestionQueue::~CQuestionQueue()
{
    for (const QueueEntry& entry : m_impl->rows)
        EndOnRecord(entry, JournalOutcome::Stopped, {}, {});
}

void CQuestionQueue::SetJournal(CJournal* journal)
{
    m_impl->owner.AssertCurrent();
    m_journal = journal;
}

void CQuestionQueue::EndOnRecord(
    const QueueEntry& entry, JournalOutcome outcome, const std::string& answerUtf8, const std::string& desk) const
{
    if (m_journal && entry.question->journalId != 0)
        m_journal->Ended(entry.question->journalId, outcome, WallClockMs(), answerUtf8, {}, desk);
}

void CQuestionQueue::Add(QuestionPtr question, CAnswerRoute& route)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (!question || s.RowOf(question->id) >= 0) {
        route.QuestionsLeft(1); // handed over, never listed
        return;
    }
    QueueEntry entry;
    entry.waitSeconds = question->record.WaitSeconds;
    entry.question = std::move(question);
    entry.route = &route;
    s.rows.push_back(std::move(entry));
    const int row = static_cast<int>(s.rows.size()) - 1;
    s.TellObservers([row](CQueueObserver& o) { o.RowAdded(row); });
    Offer();
}

bool CQuestionQueue::Remove(
    QuestionId id, JournalOutcome outcome, const std::string& answerUtf8, const std::string& desk)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const int row = s.RowOf(id);
    if (row < 0)
        return false;
    TakeRow(row, outcome, answerUtf8, desk);
    return true;
}

void CQuestionQueue::TakeRow(int row, JournalOutcome outcome, const std::string& answerUtf8, const std::string& desk)
{
    Impl& s = *m_impl;
    QueueEntry entry = std::move(s.rows[static_cast<std::size_t>(row)]);
    s.rows.erase(s.rows.begin() + row);
    EndOnRecord(entry, outcome, answerUtf8, desk);
    s.TellObservers([row, &entry](CQueueObserver& o) { o.RowRemoved(row, entry); });
    entry.route->QuestionsLeft(1); // it no longer counts towards the splitting threshold
    if (entry.holder)
        Want(*entry.holder);
}

void CQuestionQueue::Clear()
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    std::map<CAnswerRoute*, int> left;
    std::vector<CDesk*> holders;
    for (const QueueEntry& entry : s.rows) {
        EndOnRecord(entry, JournalOutcome::Stopped, {}, {});
        ++left[entry.route];
        if (entry.holder)
            holders.push_back(entry.holder);
    }
    s.rows.clear();
    s.TellObservers([](CQueueObserver& o) { o.RowsCleared(); });
    for (const auto& [route, count] : left)
        route->QuestionsLeft(count);
    for (CDesk* desk : holders) {
        s.SetIdle(*desk, true);
        desk->Cleared();
    }
}

void CQuestionQueue::AddSecond()
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    for (QueueEntry& entry : s.rows)
        ++entry.waitSeconds;
    s.TellObservers([](CQueueObserver& o) { o.SecondsChanged(); });
}

int CQuestionQueue::Count() const
{
    return static_cast<int>(m_impl->rows.size());
}

const QueueEntry& CQuestionQueue::At(int row) const
{
    m_impl->owner.AssertCurrent();
    return m_impl->rows.at(static_cast<std::size_t>(row));
}

int CQuestionQueue::RowOf(QuestionId id) const
{
    m_impl->owner.AssertCurrent();
    return m_impl->RowOf(id);
}

const QueueEntry* CQuestionQueue::Find(QuestionId id) const
{
    const int row = RowOf(id);
    return row < 0 ? nullptr : &m_impl->rows[static_cast<std::size_t>(row)];
}

void CQuestionQueue::AddObserver(CQueueObserver& observer)
{
    m_impl->owner.AssertCurrent();
    m_impl->observers.push_back(&observer);
}

void CQuestionQueue::RemoveObserver(CQueueObserver& observer)
{
    m_impl->owner.AssertCurrent();
    auto& observers = m_impl->observers;
    observers.erase(std::remove(observers.begin(), observers.end(), &observer), observers.end());
}

void CQuestionQueue::Join(CDesk& desk)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (s.IsDesk(desk))
        return;
    s.desks.push_back(&desk);
    Want(desk);
}

void CQuestionQueue::Leave(CDesk& desk)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (!s.IsDesk(desk))
        return;
    const int row = s.RowHeldBy(desk);
    const QuestionId id = row < 0 ? 0 : s.rows[static_cast<std::size_t>(row)].question->id;
    s.Release(desk);
    s.SetIdle(desk, false);
    s.desks.erase(std::find(s.desks.begin(), s.desks.end(), &desk));
    if (id && s.authority)
        s.authority->DeskReleased(desk, id, false);
    if (s.authority)
        s.authority->DeskLeft(desk);
    Offer();
}

QuestionPtr CQuestionQueue::Held(const CDesk& desk) const
{
    m_impl->owner.AssertCurrent();
    const int row = m_impl->RowHeldBy(desk);
    return row < 0 ? nullptr : m_impl->rows[static_cast<std::size_t>(row)].question;
}

QuestionPtr CQuestionQueue::Upcoming(const CDesk& desk) const
{
    m_impl->owner.AssertCurrent();
    (void)desk; // every desk is offered the oldest free question; the desk's own is not free
    const int row = m_impl->OldestFree();
    return row < 0 ? nullptr : m_impl->rows[static_cast<std::size_t>(row)].question;
}

bool CQuestionQueue::Hold(CDesk& desk, QuestionId id)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const int row = s.RowOf(id);
    if (row < 0 || !s.IsDesk(desk))
        return false;
    QueueEntry& entry = s.rows[static_cast<std::size_t>(row)];
    if (entry.holder == &desk)
        return true;
    if (!entry.Free())
        return false; // another desk shows it
    if (s.authority) {
        s.authority->DeskChose(desk, id);
        return true;
    }
    GiveTo(desk, row);
    Offer(); // what it held is free for the others
    return true;
}

bool CQuestionQueue::Skip(CDesk& desk, QuestionId id)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const int row = s.RowOf(id);
    if (row < 0 || s.rows[static_cast<std::size_t>(row)].holder != &desk || s.OldestFree(id) < 0)
        return false;
    if (s.authority) {
        s.authority->DeskReleased(desk, id, true);
        s.authority->DeskWants(desk);
        return true;
    }
    QueueEntry entry = std::move(s.rows[static_cast<std::size_t>(row)]);
    entry.holder = nullptr;
    s.rows.erase(s.rows.begin() + row);
    s.rows.push_back(std::move(entry));
    const int last = static_cast<int>(s.rows.size()) - 1;
    s.TellObservers([row, last](CQueueObserver& o) { o.RowMoved(row, last); });
    GiveTo(desk, s.OldestFree());
    return true;
}

QueueAnswer CQuestionQueue::Answer(CDesk& desk, QuestionId id, std::string_view answerGbk)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    int row = s.RowOf(id);
    if (row < 0 || s.rows[static_cast<std::size_t>(row)].holder != &desk)
        return QueueAnswer::NotHeld;
    const QuestionPtr question = s.rows[static_cast<std::size_t>(row)].question;
    CAnswerRoute* route = s.rows[static_cast<std::size_t>(row)].route;
    AnswerRecord record;
    if (!BuildAnswerRecord(question->record, answerGbk, record))
        return QueueAnswer::TooLong; // never sent cut
    const bool written = route->SendAnswer(*question, record) == 1;
    // Out of the list now, also when the write failed: the next key must find the next question.
    row = s.RowOf(id);
    if (row >= 0)
        TakeRow(row, written ? JournalOutcome::Answered : JournalOutcome::SendFailed, GbkFieldToUtf8(record.Answer),
            desk.DeskName());
    return written ? QueueAnswer::Sent : QueueAnswer::NotSent;
}

bool CQuestionQueue::Reject(CDesk& desk, QuestionId id)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    int row = s.RowOf(id);
    if (row < 0 || s.rows[static_cast<std::size_t>(row)].holder != &desk)
        return false;
    const QuestionPtr question = s.rows[static_cast<std::size_t>(row)].question;
    if (s.rows[static_cast<std::size_t>(row)].route->Reject(*question) != 1)
        return false; // its client is already gone; its loss takes it out of the list
    row = s.RowOf(id);
    if (row >= 0)
        TakeRow(row, JournalOutcome::Rejected, {}, desk.DeskName());
    return true;
}

void CQuestionQueue::SetAuthority(CQueueAuthority* authority)
{
    m_impl->owner.AssertCurrent();
    Impl& s = *m_impl;
    s.authority = authority;
    if (!authority) {
        Offer(); // the desks that wait are served from here at once
        return;
    }
    const std::deque<CDesk*> waiting = s.idle;
    for (CDesk* desk : waiting)
        authority->DeskWants(*desk);
}

void CQuestionQueue::Assign(CDesk& desk, QuestionId id)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    if (!s.IsDesk(desk))
        return;
    const int row = id ? s.RowOf(id) : -1;
    if (row >= 0 && s.rows[static_cast<std::size_t>(row)].Free()) {
        GiveTo(desk, row);
        return;
    }
    if (s.RowHeldBy(desk) >= 0 || id == 0) {
        s.Release(desk);
        s.SetIdle(desk, true);
        desk.HeldChanged(nullptr);
    }
}

void CQuestionQueue::SetRemoteHolder(QuestionId id, const std::string& name)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const int row = s.RowOf(id);
    if (row < 0)
        return;
    s.rows[static_cast<std::size_t>(row)].remoteHolder = name;
    s.TellObservers([row](CQueueObserver& o) { o.HolderChanged(row); });
}

void CQuestionQueue::MoveToEnd(QuestionId id)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const int row = s.RowOf(id);
    if (row < 0)
        return;
    QueueEntry entry = std::move(s.rows[static_cast<std::size_t>(row)]);
    CDesk* holder = std::exchange(entry.holder, nullptr);
    entry.remoteHolder.clear();
    s.rows.erase(s.rows.begin() + row);
    s.rows.push_back(std::move(entry));
    const int last = static_cast<int>(s.rows.size()) - 1;
    s.TellObservers([row, last](CQueueObserver& o) {
        o.RowMoved(row, last);
        o.HolderChanged(last);
    });
    if (holder)
        Want(*holder);
}

bool CQuestionQueue::Replace(QuestionPtr question)
{
    Impl& s = *m_impl;
    s.owner.AssertCurrent();
    const int row = question ? s.RowOf(question->id) : -1;
    if (row < 0)
        return false;
    s.rows[static_cast<std::size_t>(row)].question = std::move(question);
    return true;
}

void CQuestionQueue::GiveTo(CDesk& desk, int row)
{
    Impl& s = *m_impl;
    s.Release(desk);
    QueueEntry& entry = s.rows[static_cast<std::size_t>(row)];
    entry.holder = &desk;
    s.SetIdle(desk, false);
    if (!entry.shown) {
        entry.shown = true;
        if (m_journal && entry.question->journalId != 0)
            m_journal->Shown(entry.question->journalId, WallClockMs());
    }
    s.TellObservers([row](CQueueObserver& o) { o.HolderChanged(row); });
    desk.HeldChanged(entry.question);
}

void CQuestionQueue::Want(CDesk& desk)
{
    Impl& s = *m_impl;
    s.SetIdle(desk, true);
    if (s.authority) {
        desk.HeldChanged(nullptr); // it holds nothing now; the authority answers with Assign
        s.authority->DeskWants(desk);
        return;
    }
    const int row = s.OldestFree();
    if (row >= 0)
        GiveTo(desk, row);
    else
        desk.HeldChanged(nullptr);
}

void CQuestionQueue::Offer()
{
    Impl& s = *m_impl;
    if (s.authority)
        return; // the authority hands questions out
    while (!s.idle.empty()) {
        const int row = s.OldestFree();
        if (row < 0)
            return;
        GiveTo(*s.idle.front(), row);
    }
}

} // namespace kx
