#pragma once

#include <cstdint>

namespace kx {

struct QuestionRecord;

// The road from the receive thread to the waiting-list panel without a GUI dependency here:
// the panel installs a poster that turns each call into a posted event for itself.
//
// Ownership: a QuestionRecord handed over with WM_NEW_QUESTION or WM_QUESTION_GONE is
// allocated with new and released with delete (ReleaseQuestionRecord); its Data block
// follows the scheme of QuestionRecord.h.

// Returns true when the message was queued; the receiver then owns what it carries.
// Called on the posting thread; it must only queue.
using WaitListPoster = bool (*)(void* context, int message, std::uintptr_t wParam, std::uintptr_t lParam);

// Installs (or, with nullptr, removes) the panel's poster. User-interface thread. Removal waits
// for a post in progress, so the context is not used after this returns.
void SetWaitListPoster(WaitListPoster poster, void* context);

// Posts to the waiting list. Any thread; never waits for the user-interface thread.
// Without a poster, or when the post fails, what the message carries is released here
// (ReleaseUndelivered), so nothing is leaked. Returns whether the message was queued.
bool PostToWaitList(int message, std::uintptr_t wParam, std::uintptr_t lParam);

// What a message that never reaches the list gives up:
//  WM_NEW_QUESTION: the record's Data (no list entry will ever own it); Data is set to nullptr
//                   and the record itself stays attached to its connection.
//  WM_QUESTION_GONE: the record at lParam (0 carries nothing).
// Any thread that owns the message.
void ReleaseUndelivered(int message, std::uintptr_t wParam, std::uintptr_t lParam);

// Releases a record allocated with new QuestionRecord{} together with the Data it still holds;
// nullptr is allowed. The waiting list takes Data out of a record it lists (Data becomes nullptr),
// so a record only still holds Data that no list entry owns.
void ReleaseQuestionRecord(QuestionRecord* record);

} // namespace kx
