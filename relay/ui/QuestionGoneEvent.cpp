/*
 * The socket goes into wParam and the record's address into lParam. The address is read in the
 * base initializer, before the pointer is moved into m_record, which owns the record from then on.
 */
#include "relay/ui/QuestionGoneEvent.h"

#include "relay/Messages.h"

namespace kx {

CQuestionGoneEvent::CQuestionGoneEvent(std::int32_t socket, QuestionRecordPtr record)
    : CWindowMessageEvent(
        WM_QUESTION_GONE, static_cast<std::uint32_t>(socket), reinterpret_cast<std::uintptr_t>(record.get()))
    , m_socket(socket)
    , m_record(std::move(record))
{
}

CQuestionGoneEvent::~CQuestionGoneEvent() = default;

} // namespace kx
