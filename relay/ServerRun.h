#pragma once

#include "relay/AnswerRoute.h"
#include "relay/ServerSwitch.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kx {

class CJournal;
class CQuestionSink;
struct AnswerRecord;
struct EngineSettings;
struct SplitSettings;

// The server run: a server thread owns the network engine from creation to destruction, a receive
// thread turns complete requests into questions for the sink it was built with and reports lost
// connections; each question delivered stays attached to its connection here until its client
// leaves, so that its answer goes to that very connection. One run at a time per object; progress
// and failures go to the event log. Its owner (the application, the headless station) hands it to
// whoever drives it (the control panel: CServerSwitch) and answers through it (the queue:
// CAnswerRoute). The destructor stops the server and joins its threads, so leaving the program never
// leaves one behind. Bound to the constructing thread (the user-interface thread), except where a
// method says otherwise.
class CServerRun final : public CServerSwitch, public CAnswerRoute {
public:
    // sink: where questions and losses go, from the run's threads; it must outlive the run.
    explicit CServerRun(CQuestionSink& sink);
    ~CServerRun() override;

    // Returns only after the server thread has reported. Start refuses settings of splitting that
    // cannot work.
    int Start(const char* address, std::uint16_t port) override;
    int Stop() override;
    // True while a server thread is held (also after its receive loop died).
    bool IsRunning() const override;
    // Splitting. While it is on and as many questions wait in the list as its threshold, a new
    // question goes to the target station instead, and the target's answer comes back to the client;
    // a target that fails gives the question back to the list. Taken by the next Start.
    void SetSplit(const SplitSettings& settings) override;

    // Writes one answer on the connection that delivered `question`, blocking up to 10 s. 1 when
    // written, 0 when the write failed, also when that connection is already gone: its socket number
    // may belong to another client by now, which must never get this answer.
    int SendAnswer(const Question& question, const AnswerRecord& record) override;
    // Ends the connection that delivered `question` without an answer (the client sees the
    // connection end; its loss follows as for any other). 1 when done, 0 when that connection is
    // already gone: a newer client on the same socket number is never touched.
    int Reject(const Question& question) override;
    // Any thread.
    void QuestionsLeft(int count) override;

    // The answer journal each question is reported to (not owned; null: none): its arrival here,
    // with the id handed on with the question, and the ends the list never sees (answered by the
    // splitting target, lost while out with it, still attached when the server stops). Taken by the
    // next Start; it must stay set until the server is stopped.
    void SetJournal(CJournal* journal);

    // The network engine's settings (time-outs, answered linger, memory limit), taken by the next
    // Start; the engine's defaults until it is called.
    void SetEngineSettings(const EngineSettings& settings);

    // Questions handed to the sink and not yet gone from the list; questions out with the target.
    // Any thread.
    int WaitingCount() const;
    int OutWithTargetCount() const;

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

// Why a start failed, for the event log line that follows "Create server is failed.": the cause in
// words for a port in use, an address this machine does not have, a port it may not use and an
// invalid address or port, with the system's text of `error` (an errno) in brackets; otherwise that
// text alone. Any thread.
std::string StartFailureCause(int error);

} // namespace kx
