#pragma once

#include "relay/Question.h"

namespace kx {

struct AnswerRecord;

// Where the answer to a question goes: the station that holds its client's connection (this
// station's server run, or the pool for a question another station holds). The queue calls it on
// its owner's thread, the user-interface thread in the station.
class CAnswerRoute {
public:
    CAnswerRoute() = default;
    virtual ~CAnswerRoute() = default;
    CAnswerRoute(const CAnswerRoute&) = delete;
    CAnswerRoute& operator=(const CAnswerRoute&) = delete;

    // Writes the answer to the client that asked (only on that very connection), or hands it to the
    // station that holds it. 1 when written (or accepted for delivery), 0 when it cannot go: the
    // client is gone, or the write failed. May block while it writes (the run: up to 10 s).
    virtual int SendAnswer(const Question& question, const AnswerRecord& record) = 0;
    // Ends the question's client connection without an answer. 1 when done, 0 when already gone.
    virtual int Reject(const Question& question) = 0;
    // `count` of the questions handed on have left the list (answered, gone, rejected, cleared or
    // never listed): they no longer count towards the splitting threshold. Any thread.
    virtual void QuestionsLeft(int count) { (void)count; }
};

} // namespace kx
