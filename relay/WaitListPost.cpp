#include "relay/WaitListPost.h"

#include "relay/Messages.h"
#include "relay/QuestionRecord.h"

#include <mutex>

namespace kx {

namespace {

std::mutex g_mutex; // guards the poster and its context, so a removal never races a post
WaitListPoster g_poster = nullptr;
void* g_context = nullptr;

} // namespace

void SetWaitListPoster(WaitListPoster poster, void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_poster = poster;
    g_context = poster ? context : nullptr;
}

bool PostToWaitList(int message, std::uintptr_t wParam, std::uintptr_t lParam)
{
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_poster)
            queued = g_poster(g_context, message, wParam, lParam);
    }
    if (!queued)
        ReleaseUndelivered(message, wParam, lParam);
    return queued;
}

void ReleaseUndelivered(int message, std::uintptr_t wParam, std::uintptr_t lParam)
{
    if (message == WM_NEW_QUESTION) {
        if (auto* record = reinterpret_cast<QuestionRecord*>(wParam))
            ReleaseQuestionData(*record);
    } else if (message == WM_QUESTION_GONE) {
        ReleaseQuestionRecord(reinterpret_cast<QuestionRecord*>(lParam));
    }
}

void ReleaseQuestionRecord(QuestionRecord* record)
{
    if (record)
        ReleaseQuestionData(*record);
    delete record;
}

} // namespace kx
