#pragma once

#include "relay/QuestionRecord.h"

#include <cstdint>

namespace kx {

// The road from the server run to the waiting-list panel without a GUI dependency here: the panel
// installs itself as the poster and turns each call into an event posted to itself.
//
// Ownership on this road: the record a connection delivered stays attached to that connection and is
// owned by the server run until the connection is lost or the run ends. WM_NEW_QUESTION only refers
// to it; the list takes its Data (TakeQuestionData) when it lists the question. WM_QUESTION_GONE
// carries the record itself to the list, which frees it with whatever Data it still holds.
class CWaitListPoster {
public:
    CWaitListPoster() = default;
    virtual ~CWaitListPoster() = default;
    CWaitListPoster(const CWaitListPoster&) = delete;
    CWaitListPoster& operator=(const CWaitListPoster&) = delete;

    // Queues WM_NEW_QUESTION for attached. Posting thread; must only queue. false when not queued.
    virtual bool QueueNewQuestion(QuestionRecord& attached) = 0;
    // The same, with the question's answer-journal id (0: none), which the list keeps with its row
    // for the later reports. A poster that keeps no journal keeps this. Posting thread; must only
    // queue.
    virtual bool QueueRecordedQuestion(QuestionRecord& attached, std::int64_t journalId)
    {
        (void)journalId;
        return QueueNewQuestion(attached);
    }
    // Queues WM_QUESTION_GONE; when it returns true the queued message owns record. Posting thread;
    // must only queue.
    virtual bool QueueQuestionGone(std::int32_t socket, QuestionRecordPtr& record) = 0;
    // Queues the number of questions out with the splitting target, to be shown. Posting thread; must
    // only queue. A poster that shows nothing of the kind keeps this.
    virtual bool QueueOutWithTarget(int count)
    {
        (void)count;
        return false;
    }
};

// Installs (or, with nullptr, removes) the panel's poster. User-interface thread. Removal waits for
// a post in progress, so the poster is not used after this returns.
void SetWaitListPoster(CWaitListPoster* poster);

// Posts WM_NEW_QUESTION. Any thread; never waits for the user-interface thread. Without a poster, or
// when the post fails, attached's Data is released at once (no list entry will ever own it); the
// record itself stays attached. journalId: the question's answer-journal id (0: none). Returns
// whether the message was queued.
bool PostNewQuestion(QuestionRecord& attached, std::int64_t journalId = 0);

// Posts WM_QUESTION_GONE with the record of a lost connection (or null). Any thread; never waits.
// Without a poster, or when the post fails, the record is freed here. Returns whether queued.
bool PostQuestionGone(std::int32_t socket, QuestionRecordPtr record);

// Posts the number of questions out with the splitting target. Any thread; never waits.
bool PostOutWithTarget(int count);

// The same two messages in their window-message form, for callers that hold raw records:
// WM_NEW_QUESTION with wParam = the attached record; WM_QUESTION_GONE with wParam = the socket and
// lParam = a record allocated with new (taken over here) or 0. Any other message is refused.
// Any thread.
bool PostToWaitList(int message, std::uintptr_t wParam, std::uintptr_t lParam);

} // namespace kx
