#include "relay/WaitListPost.h"

#include "relay/Messages.h"

#include <mutex>

namespace kx {

namespace {

// The waiting list as the GUI-free layer reaches it: set by the panel, used by any thread. The
// mutex makes a removal wait for a post in progress, so a panel that goes is never called.
struct PosterSlot {
    std::mutex mutex;
    CWaitListPoster* poster = nullptr; // guarded by mutex
};

PosterSlot g_slot;

} // namespace

void SetWaitListPoster(CWaitListPoster* poster)
{
    std::lock_guard<std::mutex> lock(g_slot.mutex);
    g_slot.poster = poster;
}

bool PostNewQuestion(QuestionRecord& attached, std::int64_t journalId)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(g_slot.mutex);
        if (g_slot.poster)
            queued = g_slot.poster->QueueRecordedQuestion(attached, journalId);
    }
    if (!queued)
        ReleaseQuestionData(attached);
    return queued;
}

bool PostQuestionGone(std::int32_t socket, QuestionRecordPtr record)
{
    // A record the poster did not take is freed with the parameter.
    std::lock_guard<std::mutex> lock(g_slot.mutex);
    return g_slot.poster && g_slot.poster->QueueQuestionGone(socket, record);
}

bool PostOutWithTarget(int count)
{
    std::lock_guard<std::mutex> lock(g_slot.mutex);
    return g_slot.poster && g_slot.poster->QueueOutWithTarget(count);
}

bool PostToWaitList(int message, std::uintptr_t wParam, std::uintptr_t lParam)
{
    if (message == WM_NEW_QUESTION) {
        auto* attached = reinterpret_cast<QuestionRecord*>(wParam);
        return attached && PostNewQuestion(*attached);
    }
    if (message != WM_QUESTION_GONE)
        return false;
    return PostQuestionGone(
        static_cast<std::int32_t>(wParam), QuestionRecordPtr(reinterpret_cast<QuestionRecord*>(lParam)));
}

} // namespace kx
