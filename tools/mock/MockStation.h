#pragma once

#include "tools/mock/MockArguments.h"

#include <csignal>
#include <cstdio>
#include <memory>

namespace kx {

// How the questions of one serving ended.
struct MockCounts {
    long questions = 0; // delivered by the server run
    long answered = 0; // answer written to the client that asked
    long notSent = 0; // answer built, but the write failed or the connection was gone
    long waiting = 0; // no rule answered it: left waiting until its client left
    long unanswered = 0; // a delayed answer whose client left first, or the station ended first
};

// The station without a window: the real server run hands the questions to the station's inbox, as
// it does to the window's queue, and every question is answered by the rules of its arguments, each
// answer built like the console's (Id and Tag echoed) and written only on the connection that asked.
// One line per question goes to `lines`. Its thread (the one that constructs it) plays the
// user-interface thread: every method belongs to it.
class CMockStation {
public:
    // lines: where each question's line is written (null: nowhere).
    CMockStation(const MockArguments& arguments, std::FILE* lines);
    // Stops serving (Stop).
    ~CMockStation();
    CMockStation(const CMockStation&) = delete;
    CMockStation& operator=(const CMockStation&) = delete;

    // Starts the server run on the arguments' address; false when it cannot listen there. The
    // --max-seconds time counts from here.
    bool Start();
    // Answers questions until one of stopSignals arrives (they must be blocked in every thread of
    // the process, so block them before Start) or --max-seconds have passed since Start.
    void Serve(const sigset_t& stopSignals);
    // Stops the server run and lets go of every question it handed back; a delayed answer not yet
    // written is counted unanswered.
    void Stop();

    MockCounts Counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// kx_faq_mock as a whole: the command line, serving until SIGTERM, SIGINT or --max-seconds, the
// closing line. Blocks SIGTERM and SIGINT for the whole process. Returns the exit code. Main thread.
int RunFaqMock(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

} // namespace kx
