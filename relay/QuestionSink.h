#pragma once

#include "relay/Question.h"

namespace kx {

// Where a server run hands the questions it receives and the losses of their clients: the one road
// from the run to whoever lists them (the station's queue, the headless station). Handed to the run
// when it is built. Called on the run's threads; an implementation only queues, never waits for
// its owner's thread. For one question, Arrived always comes before its Gone.
class CQuestionSink {
public:
    CQuestionSink() = default;
    virtual ~CQuestionSink() = default;
    CQuestionSink(const CQuestionSink&) = delete;
    CQuestionSink& operator=(const CQuestionSink&) = delete;

    // A client delivered a question. false when it could not be queued (it is then not listed; the
    // run counts it as gone from the list at once).
    virtual bool Arrived(QuestionPtr question) = 0;
    // The question's client left, or the run ended while it was listed.
    virtual void Gone(QuestionId id) = 0;
    // The number of questions out with the splitting target changed.
    virtual void OutWithTarget(int count) { (void)count; }
};

} // namespace kx
