/*
 * Wraps a reference to a connection's record as WM_NEW_QUESTION with its address in wParam;
 * destroying the event frees nothing.
 */
#include "relay/ui/NewQuestionEvent.h"

#include "relay/Messages.h"

namespace kx {

CNewQuestionEvent::CNewQuestionEvent(QuestionRecord& attached)
    : CWindowMessageEvent(WM_NEW_QUESTION, reinterpret_cast<std::uintptr_t>(&attached))
    , m_attached(attached)
{
}

CNewQuestionEvent::~CNewQuestionEvent() = default;

} // namespace kx
