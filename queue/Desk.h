#pragma once

#include "relay/Question.h"

#include <string>

namespace kx {

// A place where an operator answers the queue's questions: the station's window, a browser, a
// station elsewhere in the pool. A desk holds at most one question at a time and shows the one it
// holds; the queue never offers a question held by one desk to another. The queue's owner thread
// only.
class CDesk {
public:
    CDesk() = default;
    virtual ~CDesk() = default;
    CDesk(const CDesk&) = delete;
    CDesk& operator=(const CDesk&) = delete;

    // The name shown beside the questions it holds and kept in the journal with its answers.
    virtual std::string DeskName() const = 0;
    // The question the desk holds changed: the one it now holds and shows, or null for none. Told
    // once per change, by the queue, from inside the queue's operations: a desk reads the queue
    // here but does not change it.
    virtual void HeldChanged(const QuestionPtr& question) = 0;
    // Every question was cleared away (the server stopped): the desk holds nothing now. A desk that
    // keeps the last question on show until the next one comes does so here; by default it is told
    // it holds nothing.
    virtual void Cleared() { HeldChanged(nullptr); }
};

} // namespace kx
