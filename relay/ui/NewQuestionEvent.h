#pragma once

#include "relay/ui/WindowMessageEvent.h"

namespace kx {

struct QuestionRecord;

// WM_NEW_QUESTION: a connection delivered its question. The record stays attached to its
// connection and owned by the server run; the event only refers to it. The waiting list takes the
// record's Data when it lists the question; a record whose question is not listed keeps its Data,
// which goes with the record. Any thread may create it; the waiting list handles it.
class CNewQuestionEvent : public CWindowMessageEvent {
public:
    explicit CNewQuestionEvent(QuestionRecord& attached);
    ~CNewQuestionEvent() override;

    QuestionRecord& Attached() const { return m_attached; }

private:
    QuestionRecord& m_attached;
};

} // namespace kx
