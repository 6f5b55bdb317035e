#pragma once

#include "relay/QuestionRecord.h"
#include "relay/ui/WindowMessageEvent.h"

#include <cstdint>

namespace kx {

// WM_QUESTION_GONE: the question of `socket` leaves the waiting list. From the server run it carries
// the record of the lost connection, which it owns and frees (with any Data the record still holds)
// once the list has handled it, or when it is never delivered. After an answer it carries none.
class CQuestionGoneEvent : public CWindowMessageEvent {
public:
    CQuestionGoneEvent(std::int32_t socket, QuestionRecordPtr record);
    ~CQuestionGoneEvent() override;

    std::int32_t Socket() const { return m_socket; }
    // The lost connection's record, the key of its listed question; null after an answer.
    const QuestionRecord* Record() const { return m_record.get(); }

private:
    std::int32_t m_socket;
    QuestionRecordPtr m_record;
};

} // namespace kx
