#pragma once

#include "tools/mock/MockPoolRun.h"
#include "tools/mock/MockStation.h"

#include <QObject>
#include <csignal>
#include <cstdio>
#include <memory>

namespace kx {

// How one serving in the pool ended, besides the counts of the station's own clients.
struct MockPoolCounts {
    MockCounts own; // this front's questions: answered through the pool or alone, or not
    long taken = 0; // questions this desk took from the pool
    long deskAnswered = 0; // answers (and rejections) of this desk the pool accepted
    long deskRefused = 0; // answers refused: the question had gone, or another desk held it
};

// kx_faq_mock in the pool: a front (the server run's questions are published in the pool, their
// answers come back from whichever desk answered) and a desk (it takes the pool's oldest free
// question, one at a time, and answers it by the rules of its arguments), or only one of the two.
// Without Redis it answers its own clients alone and joins when Redis returns. Runs on the Qt event
// loop of the thread that makes it (a QCoreApplication must exist); every method belongs to it.
class CMockPoolStation : public QObject {
    Q_OBJECT

public:
    // lines: where each question's line and the pool's lines go (null: nowhere).
    CMockPoolStation(const MockArguments& arguments, std::FILE* lines);
    ~CMockPoolStation() override;
    Q_DISABLE_COPY(CMockPoolStation)

    // Starts the server run (unless --desk-only) and joins the pool; false when it cannot listen.
    bool Start();
    // Serves until one of stopSignals arrives (blocked in every thread), --max-seconds have passed
    // since Start, or the pool refuses the station's name. The exit code: 0, or 1 when refused.
    int Serve(const sigset_t& stopSignals);
    // Gives the desk's question back, stops the run and leaves the pool.
    void Stop();

    MockPoolCounts Counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
