#pragma once

#include "journal/JournalOutcome.h"
#include "queue/Desk.h"
#include "relay/Question.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class CAnswerRoute;
class CJournal;
class CQueueAuthority;
class CQueueObserver;

// One waiting question as the queue keeps it.
struct QueueEntry {
    QuestionPtr question;
    CAnswerRoute* route = nullptr; // where its answer goes; not owned
    std::uint32_t waitSeconds = 0; // shown beside it; from its record's WaitSeconds on, one more each AddSecond
    CDesk* holder = nullptr; // the desk of this queue that holds it; null: none here
    std::string remoteHolder; // the name of a desk elsewhere that holds it (the pool); empty: none
    bool shown = false; // some desk has held it: its first showing is on record
    bool Free() const { return holder == nullptr && remoteHolder.empty(); }
};

// What an answer came to.
enum class QueueAnswer {
    Sent, // written to the client (or accepted for delivery by its route)
    NotSent, // the write failed or the client was gone: the question left all the same
    NotHeld, // the desk does not hold that question (any more): nothing was sent
    TooLong, // the text does not fit the answer record: nothing was sent, the desk keeps it
};

// The waiting questions, oldest first, and which desk holds which. The rules of distribution live
// here, once: a question is held by at most one desk; a desk that holds nothing is offered the
// oldest free question as soon as there is one (desks that wait longest first); a desk that
// leaves, skips or answers gives its question up and is offered the next. Every question's first
// showing and its end go to the answer journal from here. No widgets: the window's list, the
// browsers and the pool are views and desks of it. The owner's thread only (the user-interface
// thread in the station), checked.
class CQuestionQueue {
public:
    // journal: where showings and ends are reported (not owned; null: none); it must outlive the queue.
    explicit CQuestionQueue(CJournal* journal = nullptr);
    // Ends the questions still waiting as stopped (on record; their routes are told nothing).
    ~CQuestionQueue();
    CQuestionQueue(const CQuestionQueue&) = delete;
    CQuestionQueue& operator=(const CQuestionQueue&) = delete;

    void SetJournal(CJournal* journal);
    CJournal* Journal() const { return m_journal; }

    // Questions in and out. Add lists a question at the end (a second question with an id already
    // listed is not listed; its route is told it left); Remove takes it out wherever it is (its
    // client left: outcome Gone) and its desk is offered the next; Clear ends every question as
    // stopped and tells each route how many of its questions left. AddSecond counts one second more
    // for every question.
    void Add(QuestionPtr question, CAnswerRoute& route);
    // answerUtf8, desk: what goes on record with the end (a question answered elsewhere in the pool).
    bool Remove(QuestionId id, JournalOutcome outcome = JournalOutcome::Gone, const std::string& answerUtf8 = {},
        const std::string& desk = {});
    void Clear();
    void AddSecond();

    // Reading the list. Rows are in order, oldest first; a row number is valid until the next change.
    int Count() const;
    const QueueEntry& At(int row) const;
    int RowOf(QuestionId id) const; // -1 when not listed
    const QueueEntry* Find(QuestionId id) const; // null when not listed

    // Views (the window's list) told of every change, in the order they happen. Not owned; an
    // observer removes itself before it goes.
    void AddObserver(CQueueObserver& observer);
    void RemoveObserver(CQueueObserver& observer);

    // Desks. A desk that joins is offered a question at once; one that leaves gives its question
    // back, in its place, to the others. Not owned; a desk leaves before it goes.
    void Join(CDesk& desk);
    void Leave(CDesk& desk);
    // What a desk holds; null when nothing.
    QuestionPtr Held(const CDesk& desk) const;
    // The question the desk would be offered next: the oldest free one (so that the desk can make it
    // ready before it is its turn); null when none is free. Only a guess: another desk may take it first.
    QuestionPtr Upcoming(const CDesk& desk) const;
    // The desk chooses a particular question (the window's operator clicked its row): it gives back
    // what it held and holds that one. false when the question is held elsewhere or not listed (the
    // desk keeps what it had).
    bool Hold(CDesk& desk, QuestionId id);
    // The desk's question goes to the end of the list, free, and the desk takes the oldest free
    // question before it. false (nothing changes) when the desk holds `id` but no other free
    // question waits, or does not hold it.
    bool Skip(CDesk& desk, QuestionId id);
    // Sends answerGbk (GBK, starting with "OK:") for question `id`, which the desk must hold, through
    // its route; the question leaves the list (also when the write failed, so the next key finds the
    // next question) with the desk's name on record, and the desk is offered the next. Blocks while
    // the route writes.
    QueueAnswer Answer(CDesk& desk, QuestionId id, std::string_view answerGbk);
    // Ends the connection of question `id`, which the desk must hold, without an answer, and takes it
    // out of the list; the desk is offered the next. false when the desk does not hold it, or its
    // client is already gone (its loss takes it out then).
    bool Reject(CDesk& desk, QuestionId id);

    // A shared queue (the pool) decides who holds what elsewhere: with an authority set, the desks'
    // wishes go to it and it answers with Assign, SetRemoteHolder, MoveToEnd, Replace, Add and
    // Remove. Not owned; the desks waiting now tell it their wish at once. null: this queue decides
    // alone (from then on: its idle desks are offered the free questions at once).
    void SetAuthority(CQueueAuthority* authority);
    // The authority's answers: `desk` now holds question `id` (0: nothing); a desk elsewhere named
    // `name` holds it (empty: none).
    void Assign(CDesk& desk, QuestionId id);
    void SetRemoteHolder(QuestionId id, const std::string& name);
    // The question went to the end of the shared queue, free (a desk elsewhere skipped it).
    void MoveToEnd(QuestionId id);
    // The listed question with the same id is this one from now on (the pool's copy with its
    // picture, for the desk it is assigned to next). false when it is not listed.
    bool Replace(QuestionPtr question);

private:
    struct Impl;

    // The question of a row leaves the list: its end on record, the views and its route told, its
    // desk offered the next.
    void TakeRow(int row, JournalOutcome outcome, const std::string& answerUtf8, const std::string& desk);
    void EndOnRecord(
        const QueueEntry& entry, JournalOutcome outcome, const std::string& answerUtf8, const std::string& desk) const;
    // The desk gives up what it holds and holds the question of a row (free).
    void GiveTo(CDesk& desk, int row);
    // The desk holds nothing now: it gets the oldest free question, or is told it has none.
    void Want(CDesk& desk);
    // Desks that hold nothing get free questions, the one waiting longest first.
    void Offer();

    std::unique_ptr<Impl> m_impl;
    CJournal* m_journal = nullptr;
};

// Told of every change of the queue's rows, right after it happened. Owner's thread only.
class CQueueObserver {
public:
    CQueueObserver() = default;
    virtual ~CQueueObserver() = default;
    CQueueObserver(const CQueueObserver&) = delete;
    CQueueObserver& operator=(const CQueueObserver&) = delete;

    virtual void RowAdded(int row) { (void)row; } // at the end
    // entry: the question that left, as it was listed.
    virtual void RowRemoved(int row, const QueueEntry& entry) { (void)row, (void)entry; }
    virtual void RowMoved(int from, int to) { (void)from, (void)to; }
    virtual void HolderChanged(int row) { (void)row; }
    virtual void SecondsChanged() { }
    virtual void RowsCleared() { }
};

// A shared queue's word on who holds what (the pool). Owner's thread only; it answers through the
// queue's Assign, SetRemoteHolder, Add and Remove, now or later.
class CQueueAuthority {
public:
    CQueueAuthority() = default;
    virtual ~CQueueAuthority() = default;
    CQueueAuthority(const CQueueAuthority&) = delete;
    CQueueAuthority& operator=(const CQueueAuthority&) = delete;

    // The desk holds nothing and wants the oldest free question.
    virtual void DeskWants(CDesk& desk) = 0;
    // The desk wants question `id` in place of what it holds.
    virtual void DeskChose(CDesk& desk, QuestionId id) = 0;
    // The desk gives question `id` back: in its place, or (skip) to the end.
    virtual void DeskReleased(CDesk& desk, QuestionId id, bool toTheEnd) = 0;
    // The desk left the queue (after it gave back what it held); it may go away now.
    virtual void DeskLeft(CDesk& desk) { (void)desk; }
};

} // namespace kx
