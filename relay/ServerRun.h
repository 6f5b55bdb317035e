#pragma once

#include "relay/ForwardNotice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kx {

class CJournal;
struct AnswerRecord;
struct EngineSettings;
struct QuestionRecord;
struct SplitSettings;

// The server run: a server thread owns the network engine from creation to destruction, a receive
// thread turns complete requests into questions for the waiting list and reports lost connections;
// the records of the questions delivered stay here, attached to their connections. One run at a
// time; progress and failures go to the event log. The application owns the station's run; its
// destructor stops the server and joins its threads, so leaving the program never leaves one behind.
class CServerRun {
public:
    // Bound to the constructing thread, the user-interface thread. The first run that exists becomes
    // Current() until it is destroyed.
    CServerRun();
    // Stops a running server (Stop) and joins its threads. User-interface thread.
    ~CServerRun();
    CServerRun(const CServerRun&) = delete;
    CServerRun& operator=(const CServerRun&) = delete;

    // 1 when the server runs (or already ran), 0 when the start failed. User-interface thread; returns
    // only after the server thread has reported.
    int Start(const char* address, std::uint16_t port);
    // Always 1; returns after the server thread has ended. User-interface thread.
    int Stop();
    // True while a server thread is held (also after its receive loop died). User-interface thread.
    bool IsRunning() const;
    // Writes one answer on the connection that delivered `question` (the record posted with
    // WM_NEW_QUESTION, used only as a key) and whose socket is `socket`, blocking up to 10 s. 1 when
    // written, 0 when the write failed, also when that connection is already gone: its socket number
    // may belong to another client by now, which must never get this answer. User-interface thread.
    int SendAnswer(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question);
    // Ends the connection that delivered `question` and whose socket is `socket` without an answer
    // (the client sees the connection end; its loss follows as for any other). 1 when done, 0 when
    // that connection is already gone: a newer client on the same socket number is never touched.
    // User-interface thread.
    int Reject(std::int32_t socket, const QuestionRecord* question);

    // The run StartServer, StopServer, IsServerRunning and SendAnswer forward to; null when none
    // exists. User-interface thread.
    static CServerRun* Current();

    // The answer journal each question is reported to (not owned; null: none): its arrival here,
    // with the id handed on to the waiting list with the question, and the ends the list never
    // sees (answered by the splitting target, lost while out with it, still attached when the
    // server stops). Taken by the next Start; it must outlive the run's use of it, that is stay
    // set until the server is stopped. User-interface thread.
    void SetJournal(CJournal* journal);

    // The network engine's settings (time-outs, answered linger, memory limit), taken by the next
    // Start; the engine's defaults until it is called. User-interface thread.
    void SetEngineSettings(const EngineSettings& settings);

    // Splitting. While it is on and as many questions wait in the list as its threshold, a new
    // question goes to the target station instead, and the target's answer comes back to the client;
    // a target that fails gives the question back to the list. Start checks and resolves the target
    // and refuses to start on settings that cannot work.
    // Taken by the next Start. User-interface thread.
    void SetSplit(const SplitSettings& settings);
    // Told of each step of every forwarded question (ignored while a server runs). User-interface thread.
    void SetForwardListener(ForwardListener listener);
    // The waiting list's word that `count` of the questions it was handed have left it (answered, gone,
    // cleared away or not listed): they no longer count towards the threshold. Any thread.
    void QuestionsLeftList(int count);
    // Questions handed to the waiting list and not yet gone from it; questions out with the target.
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

// The server operations as the panels call them, forwarding to CServerRun::Current(). Without a run
// StartServer gives 0, StopServer 1, IsServerRunning false and SendAnswer 0. User-interface thread.
int StartServer(const char* address, std::uint16_t port);
int StopServer();
bool IsServerRunning();
int SendAnswer(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question);
// CServerRun::Reject of the current run; 0 without one. User-interface thread.
int RejectQuestion(std::int32_t socket, const QuestionRecord* question);
// CServerRun::SetSplit and CServerRun::QuestionsLeftList of the current run; nothing without one.
// User-interface thread.
void SetServerSplit(const SplitSettings& settings);
void QuestionsLeftWaitList(int count);

} // namespace kx
