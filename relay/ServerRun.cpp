#include "relay/ServerRun.h"

#include "Socket/EngineRead.h"
#include "Socket/IOCPNet.h"
#include "Socket/TcpFrameIO.h"
#include "Socket/TraceLog.h"
#include "journal/Journal.h"
#include "platform/CodePage.h"
#include "platform/Event.h"
#include "platform/ExePath.h"
#include "platform/ThreadCheck.h"
#include "platform/ThreadSignalStack.h"
#include "relay/AnswerRecord.h"
#include "relay/Forwarder.h"
#include "relay/LogLine.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestHeader.h"
#include "relay/RequestType.h"
#include "relay/SplitTarget.h"
#include "relay/WaitListPost.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace kx {

namespace {

constexpr unsigned kReadTimeoutMs = 100;
constexpr unsigned kSendTimeoutMs = 10000;
constexpr const char* kStartEventName = "Global\\server_state";
// A forwarded answer goes into a connection that has sent one request and waits: its send buffer is
// empty, so this bound only matters for a client that stopped reading altogether.
constexpr unsigned kRelayTimeoutMs = 1000;

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The run the free operations forward to: the station's one run, which the application owns.
// User-interface thread only.
CServerRun* g_current = nullptr;

} // namespace

std::string StartFailureCause(int error)
{
    // The system's own text, in English whatever the locale, so the line reads the same everywhere.
    const char* system = strerrordesc_np(error);
    const std::string text = system ? system : "error " + std::to_string(error);
    const char* words = nullptr;
    switch (error) {
    case EADDRINUSE:
        words = "端口已被占用";
        break;
    case EADDRNOTAVAIL:
        words = "本机没有这个地址";
        break;
    case EACCES:
    case EPERM:
        words = "没有使用这个端口的权限";
        break;
    case EINVAL:
        words = "地址或端口无效";
        break;
    default:
        return text;
    }
    return std::string(words) + " (" + text + ")";
}

// Everything one run shares between the user-interface thread, the server thread and the receive
// thread. The thread object and the held flag belong to the user-interface thread; the started flag
// is written by the server thread before it signals the start event and read by Start after the
// wait, so the event orders the two.
struct CServerRun::Shared : CForwardHandler {
    // Where a delivered question is: in the waiting list (or on its way there, or answered from it),
    // out with the splitting target, or answered by the target.
    enum class Place { Listed, OutWithTarget, AnsweredByTarget };

    // A question delivered on a connection: its record, owned here until the connection is lost or
    // the run ends, and the connection (record and arming) it came from.
    struct Attached {
        QuestionRecordPtr question;
        BufferedSocket* connection;
        std::uint32_t armId;
        std::int32_t socket;
        Place place;
        std::uint64_t ticket; // of its trip to the target; 0 when it never went
        std::chrono::steady_clock::time_point arrived;
        std::int64_t arrivedMs; // the same moment, ms since the epoch
        std::uint16_t peerPort;
        CJournal::QuestionId journalId = 0; // 0: not on record
        // The question's bytes under the engine's memory limit, given back when the entry goes.
        CMemoryCharge charge {};
    };

    // The splitting of a running server, fixed by Start before the server thread exists.
    struct Route {
        CForwarder::Settings forwarder;
        int threshold;
        std::string target; // as set: "host:port"
        std::string targetAddress; // resolved
    };

    CThreadOwner uiThread {"user-interface thread"};
    CThreadOwner receiveThread {"receive thread"};

    std::thread serverThread;
    bool held = false;
    std::atomic<int> started {0};
    std::atomic<int> startError {0}; // the engine's error of a failed start, read after the start event
    std::atomic<int> run {0};

    // The engine's settings: as set (user-interface thread), and those of the running server (set by
    // Start before the server thread exists, read by it).
    EngineSettings nextEngineSettings;
    EngineSettings engineSettings;

    // The journal of the running server: set by Start before the server thread exists, read by the
    // run's threads, changed only while none runs.
    CJournal* journal = nullptr;
    CJournal* nextJournal = nullptr; // as set, user-interface thread

    // The engine of the running server, for SendAnswer. Held across a whole answer write, so the
    // server thread cannot tear the engine down under it.
    std::mutex sendLock;
    CIOCPNet* net = nullptr; // guarded by sendLock

    // Keyed by the record's address, which stays unique while the record lives here.
    std::mutex attachedLock; // after sendLock
    std::unordered_map<const QuestionRecord*, Attached> attached; // guarded by attachedLock

    // Splitting. The settings and listener belong to the user-interface thread; route is set by
    // Start and cleared by Stop while no server thread runs. The forwarder lives on the server thread
    // from before the receive thread starts until after it ended.
    SplitSettings splitSettings;
    ForwardListener forwardListener;
    std::optional<Route> route;
    std::unique_ptr<CForwarder> forwarder;
    CIOCPNet* forwardEngine = nullptr; // what forwarded answers are written through; lives as long
    std::atomic<int> waiting {0}; // handed to the waiting list and not yet gone from it
    std::atomic<int> outWithTarget {0};
    std::atomic<std::uint64_t> lastTicket {0};

    void ServerThread(std::shared_ptr<CEvent> startEvent, std::string address, std::uint16_t port);
    void ReceiveLoop(CIOCPNet* engine);
    void HandleRequest(CIOCPNet& engine, const EngineRead& read);
    void ConnectionLost(std::uintptr_t userData);
    void ReleaseAttachedQuestions(CIOCPNet& engine);
    std::optional<Attached> Detach(const QuestionRecord* key);
    // The connection that delivered `question` and its arming id, while that connection is still
    // attached on `socket`; false otherwise.
    bool AttachedConnection(
        const QuestionRecord* question, std::int32_t socket, BufferedSocket*& connection, std::uint32_t& armId);

    // Splitting steps (definitions below, together).
    bool StartForwarder(CIOCPNet& engine);
    bool ShouldForward(const QuestionRecord& question);
    void SendToTarget(QuestionRecord* key, std::uint64_t ticket, std::vector<std::uint8_t> frame);
    void PostListed(QuestionRecord& question, CJournal::QuestionId journalId);
    CJournal::QuestionId RecordArrival(const Attached& entry) const;
    // A question that left without the waiting list: its end goes on record here.
    void RecordEnd(const Attached& entry, JournalOutcome outcome, std::string answer = {}) const;
    void FallBack(const QuestionRecord* key, std::uint64_t ticket, ForwardFailure why);
    void LeftWhileForwarded(Attached& entry);
    void ForwardStopped(Attached& entry);
    void ChangeOutWithTarget(int delta);
    void Notify(ForwardNotice::Kind kind, const Attached& entry, ForwardNotice* keep = nullptr) const;
    void OnForwardAnswered(std::uint64_t ticket, std::uintptr_t context, const std::uint8_t* answer) override;
    void OnForwardFailed(std::uint64_t ticket, std::uintptr_t context, ForwardFailure why) override;
    bool PrepareRoute(const std::string& address, std::uint16_t port);
    void EndRoute();
};

bool CServerRun::Shared::AttachedConnection(
    const QuestionRecord* question, std::int32_t socket, BufferedSocket*& connection, std::uint32_t& armId)
{
    std::lock_guard<std::mutex> lock(attachedLock);
    const auto it = attached.find(question);
    if (it == attached.end() || it->second.socket != socket)
        return false;
    connection = it->second.connection;
    armId = it->second.armId;
    return true;
}

std::optional<CServerRun::Shared::Attached> CServerRun::Shared::Detach(const QuestionRecord* key)
{
    std::lock_guard<std::mutex> lock(attachedLock);
    auto node = attached.extract(key);
    if (!node)
        return std::nullopt;
    return std::move(node.mapped());
}

void CServerRun::Shared::HandleRequest(CIOCPNet& engine, const EngineRead& read)
{
    receiveThread.AssertCurrent();
    BufferedSocket* connection = read.record;
    PostLogLine("recv data socket = %d", connection->Socket());
    // One question per connection, answered or not, until the connection is lost.
    if (engine.GetUserData(connection) != 0)
        return;
    if (read.length < kRequestHeaderSize)
        return;

    QuestionRecordPtr question = MakeQuestionRecord();
    if (!question)
        return;
    const RequestParseResult parsed = ParseRequest(read.body, read.length, *question);
    if (parsed == RequestParseResult::NoMemory)
        PostLogLine("添加客户端时，分配内存失败!");
    if (parsed != RequestParseResult::Ok)
        return; // a payload that would run past the message is dropped like a short one
    question->Socket = connection->Socket();
    const char* peer = connection->PeerAddress();
    std::memcpy(question->PeerIp, peer, strnlen(peer, sizeof question->PeerIp - 1)); // the rest stays zero

    QuestionRecord* key = question.get();
    CMemoryCharge charge = engine.TakeCharge(read.item); // kept with the question's copy of the bytes
    std::vector<std::uint8_t> frame; // the request as the client framed it, for the target
    std::uint64_t ticket = 0;
    CJournal::QuestionId journalId = 0;
    try {
        if (ShouldForward(*key)) {
            frame.resize(4 + read.length);
            for (int i = 0; i < 4; ++i)
                frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(read.length >> (8 * i));
            std::memcpy(frame.data() + 4, read.body, read.length);
            ticket = ++lastTicket;
        }
        std::lock_guard<std::mutex> lock(attachedLock);
        Attached& entry = attached
                              .emplace(key,
                                  Attached {std::move(question), connection, read.socketId, key->Socket,
                                      ticket ? Place::OutWithTarget : Place::Listed, ticket,
                                      std::chrono::steady_clock::now(), NowMs(), connection->PeerPort()})
                              .first->second;
        // On record before anyone can report its end.
        entry.journalId = RecordArrival(entry);
        entry.charge = std::move(charge);
        journalId = entry.journalId;
    } catch (const std::bad_alloc&) {
        PostLogLine("添加客户端时，分配内存失败!");
        return;
    }
    // Attached before it is posted (or forwarded), so any later message on the connection is dropped
    // above, also while the target has the question.
    engine.SetUserData(reinterpret_cast<std::uintptr_t>(key), connection);
    if (ticket)
        SendToTarget(key, ticket, std::move(frame));
    else
        PostListed(*key, journalId);
}

void CServerRun::Shared::ConnectionLost(std::uintptr_t userData)
{
    receiveThread.AssertCurrent();
    if (userData == 0)
        return; // the connection never delivered a question
    std::optional<Attached> entry = Detach(reinterpret_cast<const QuestionRecord*>(userData));
    if (!entry)
        return;
    const std::int32_t socket = entry->socket;
    PostLogLine("socket lost id = %d", socket);
    if (entry->place == Place::OutWithTarget)
        LeftWhileForwarded(*entry);
    // Only a listed question is the waiting list's business; the others were never shown there.
    if (entry->place == Place::Listed)
        PostQuestionGone(socket, std::move(entry->question));
}

void CServerRun::Shared::ReceiveLoop(CIOCPNet* engine)
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-receive");
    receiveThread.Bind();
    while (run.load() == 1) {
        EngineRead read;
        const int result = read.From(*engine, kReadTimeoutMs);
        if (engine->TakeMemoryLimitNotice())
            PostLogLine("题目占用的内存已达上限%lluMB,新题目等待内存释放后再接收",
                static_cast<unsigned long long>(engine->MemoryLimitBytes() / (1024 * 1024)));
        if (result == CIOCPNet::kReadTimedOut)
            continue;
        if (result == CIOCPNet::kReadFailed)
            break;
        if (result == CIOCPNet::kReadConnectionLost) {
            ConnectionLost(read.userData);
            continue;
        }
        HandleRequest(*engine, read);
        engine->ReleaseRead(read.item);
    }
}

// Questions still attached when the run ends were never reported lost; they go to the waiting list
// like a loss, after any of their own new-question messages, and are freed there. On record they
// stopped: the user-interface thread waits in Stop meanwhile, so an answer it sent before is
// already on record and stays the question's end.
void CServerRun::Shared::ReleaseAttachedQuestions(CIOCPNet& engine)
{
    for (std::uint32_t i = 0; i < engine.RecordCount(); ++i) {
        if (std::uintptr_t user = engine.TakeUserData(engine.RecordAt(i))) {
            if (std::optional<Attached> entry = Detach(reinterpret_cast<const QuestionRecord*>(user))) {
                RecordEnd(*entry, JournalOutcome::Stopped);
                ForwardStopped(*entry);
                if (entry->place == Place::Listed)
                    PostQuestionGone(entry->socket, std::move(entry->question));
            }
        }
    }
    std::unordered_map<const QuestionRecord*, Attached> rest;
    {
        std::lock_guard<std::mutex> lock(attachedLock);
        rest.swap(attached);
    }
    for (auto& [key, entry] : rest) {
        RecordEnd(entry, JournalOutcome::Stopped);
        ForwardStopped(entry);
        if (entry.place == Place::Listed)
            PostQuestionGone(entry.socket, std::move(entry.question));
    }
}

void CServerRun::Shared::ServerThread(std::shared_ptr<CEvent> startEvent, std::string address, std::uint16_t port)
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-server");
    CTraceLog trace;
    trace.SetLogPath(StationDataPath("trace/test.log").c_str());
    auto engine = std::make_unique<CIOCPNet>();
    engine->Initialize(&trace);
    engine->Configure(engineSettings);

    if (engine->CreateServer(address.c_str(), port) != 1) {
        startError.store(engine->CreateServerError());
        startEvent->Set();
    } else if (!StartForwarder(*engine)) {
        startError.store(EAGAIN); // its thread could not be made
        startEvent->Set();
    } else {
        run.exchange(1);
        std::thread receiver;
        try {
            receiver = std::thread(&Shared::ReceiveLoop, this, engine.get());
        } catch (const std::system_error& e) {
            PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
            run.exchange(0);
            startEvent->Set();
        }
        if (receiver.joinable()) {
            {
                std::lock_guard<std::mutex> lock(sendLock);
                net = engine.get();
            }
            started.store(1);
            startEvent->Set();
            receiver.join();
        }
    }
    startEvent.reset();
    {
        // Waits for an answer being written; later answers find no engine.
        std::lock_guard<std::mutex> lock(sendLock);
        net = nullptr;
    }
    // Nothing is submitted any more; questions still with the target stay attached and end below.
    forwarder.reset();
    forwardEngine = nullptr;

    engine->Shutdown();
    ReleaseAttachedQuestions(*engine);
    engine->Uninitialize();
    engine.reset();
}

// Splitting: questions beyond the threshold go to the target station; its answers come back here.

namespace {

// The frame count of an image container's header; 0 for anything else.
std::int32_t ContainerFrames(const QuestionRecord& question)
{
    if (!question.Data || question.DataLength < 8 || std::memcmp(question.Data, "KXFQ", 4) != 0)
        return 0;
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i)
        count |= static_cast<std::uint32_t>(question.Data[4 + i]) << (8 * i);
    return static_cast<std::int32_t>(count);
}

std::string PeerText(const QuestionRecord& question)
{
    return GbkToUtf8(std::string_view(question.PeerIp, strnlen(question.PeerIp, sizeof question.PeerIp)));
}

const char* FailureText(ForwardFailure why)
{
    switch (why) {
    case ForwardFailure::Unreachable:
        return "连接不上分流机";
    case ForwardFailure::Closed:
        return "分流机断开了连接";
    case ForwardFailure::TimedOut:
        return "分流机超时未答";
    case ForwardFailure::BadAnswer:
        return "分流机的答案无效";
    case ForwardFailure::Busy:
        return "分流机忙";
    }
    return "";
}

} // namespace

bool CServerRun::Shared::PrepareRoute(const std::string& address, std::uint16_t port)
{
    route.reset();
    waiting.store(0);
    outWithTarget.store(0);
    if (!splitSettings.enabled)
        return true;
    sockaddr_in target {};
    const SplitTargetStatus status = ResolveSplitTarget(splitSettings, address.c_str(), port, target);
    if (status != SplitTargetStatus::Ok) {
        PostLogLine("%s", SplitTargetProblem(status, splitSettings).c_str());
        return false;
    }
    CForwarder::Settings settings;
    settings.target = target;
    settings.connectTimeoutMs = splitSettings.connectTimeoutMs;
    settings.answerTimeoutMs = splitSettings.answerTimeoutMs;
    route = Route {settings, splitSettings.threshold, splitSettings.host + ":" + std::to_string(splitSettings.port),
        AddressText(target)};
    return true;
}

void CServerRun::Shared::EndRoute()
{
    route.reset();
    waiting.store(0);
    if (outWithTarget.exchange(0) != 0)
        PostOutWithTarget(0);
}

bool CServerRun::Shared::StartForwarder(CIOCPNet& engine)
{
    if (!route)
        return true;
    forwardEngine = &engine; // before the forwarder thread can answer through it
    forwarder = std::make_unique<CForwarder>(route->forwarder, *this);
    if (!forwarder->Valid()) {
        PostLogLine("CreateThread is failed. Error code = %d\n", EAGAIN);
        forwarder.reset();
        forwardEngine = nullptr;
        return false;
    }
    return true;
}

bool CServerRun::Shared::ShouldForward(const QuestionRecord& question)
{
    if (!forwarder || waiting.load() < route->threshold)
        return false;
    if (forwarder->InFlight() >= route->forwarder.maxInFlight) {
        PostLogLine("分流机已有%zu道题未答,%s,id:%d 留在本机", forwarder->InFlight(), PeerText(question).c_str(),
            question.Socket);
        return false;
    }
    return true;
}

void CServerRun::Shared::ChangeOutWithTarget(int delta)
{
    PostOutWithTarget(outWithTarget.fetch_add(delta) + delta);
}

void CServerRun::Shared::Notify(ForwardNotice::Kind kind, const Attached& entry, ForwardNotice* keep) const
{
    if (!forwardListener && !keep)
        return;
    const QuestionRecord& question = *entry.question;
    ForwardNotice notice;
    notice.kind = kind;
    notice.ticket = entry.ticket;
    notice.arrivedMs = entry.arrivedMs;
    notice.atMs = NowMs();
    notice.client = PeerText(question) + ":" + std::to_string(entry.peerPort);
    notice.socket = question.Socket;
    notice.clientId = question.Id;
    notice.tag = GbkToUtf8(std::string_view(question.Tag, strnlen(question.Tag, sizeof question.Tag)));
    notice.type = question.Type;
    notice.dataLength = question.DataLength;
    notice.frames = ContainerFrames(question);
    if (route) {
        notice.target = route->target;
        notice.targetAddress = route->targetAddress;
    }
    notice.outWithTarget = outWithTarget.load();
    if (keep)
        *keep = std::move(notice);
    else
        forwardListener(notice);
}

void CServerRun::Shared::PostListed(QuestionRecord& question, CJournal::QuestionId journalId)
{
    // Counted before the list can see it, so its word that the question left never comes first.
    waiting.fetch_add(1);
    if (!PostNewQuestion(question, journalId))
        waiting.fetch_sub(1);
}

CJournal::QuestionId CServerRun::Shared::RecordArrival(const Attached& entry) const
{
    if (!journal)
        return 0;
    const QuestionRecord& question = *entry.question;
    JournalArrival arrival;
    arrival.arrivedMs = entry.arrivedMs;
    arrival.type = question.Type;
    arrival.client = PeerText(question) + ":" + std::to_string(entry.peerPort);
    arrival.clientId = question.Id;
    arrival.tag = GbkToUtf8(std::string_view(question.Tag, strnlen(question.Tag, sizeof question.Tag)));
    arrival.frames = static_cast<std::uint32_t>(ContainerFrames(question));
    arrival.bytes = question.DataLength;
    return journal->Arrived(std::move(arrival));
}

void CServerRun::Shared::RecordEnd(const Attached& entry, JournalOutcome outcome, std::string answer) const
{
    if (journal && entry.journalId)
        journal->Ended(entry.journalId, outcome, NowMs(), std::move(answer),
            outcome == JournalOutcome::Forwarded && route ? route->target : std::string());
}

// Receive thread: the record is attached as out with the target; only this thread frees it.
void CServerRun::Shared::SendToTarget(QuestionRecord* key, std::uint64_t ticket, std::vector<std::uint8_t> frame)
{
    PostLogLine("分流:%s,id:%d,请求类型:%s 转到%s", PeerText(*key).c_str(), key->Socket,
        RequestTypeName(key->Type).c_str(), route->target.c_str());
    ChangeOutWithTarget(1);
    if (forwardListener) {
        ForwardNotice notice;
        {
            std::lock_guard<std::mutex> lock(attachedLock);
            Notify(ForwardNotice::Kind::Forwarded, attached.at(key), &notice);
        }
        forwardListener(notice); // before the forwarder can report an outcome
    }
    if (!forwarder->Submit(ticket, reinterpret_cast<std::uintptr_t>(key), std::move(frame)))
        FallBack(key, ticket, ForwardFailure::Busy);
}

// Any run thread. The question goes into this station's list with its time since arrival, unless its
// client has left meanwhile or its answer came first.
void CServerRun::Shared::FallBack(const QuestionRecord* key, std::uint64_t ticket, ForwardFailure why)
{
    ForwardNotice notice;
    std::string peer;
    std::int32_t socket = 0;
    {
        std::lock_guard<std::mutex> lock(attachedLock);
        const auto it = attached.find(key);
        if (it == attached.end() || it->second.ticket != ticket || it->second.place != Place::OutWithTarget)
            return;
        Attached& entry = it->second;
        entry.place = Place::Listed;
        entry.question->WaitSeconds = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - entry.arrived).count());
        peer = PeerText(*entry.question);
        socket = entry.question->Socket;
        outWithTarget.fetch_sub(1);
        Notify(ForwardNotice::Kind::FellBack, entry, &notice);
        // Posted under the lock: a loss of this connection read meanwhile is posted after it.
        PostListed(*entry.question, entry.journalId);
    }
    PostOutWithTarget(notice.outWithTarget);
    PostLogLine("分流失败(%s):%s,id:%d 回到本机列表", FailureText(why), peer.c_str(), socket);
    notice.failure = why;
    if (forwardListener)
        forwardListener(notice);
}

// Receive thread: the entry is detached; the record is freed with it.
void CServerRun::Shared::LeftWhileForwarded(Attached& entry)
{
    forwarder->Cancel(entry.ticket);
    RecordEnd(entry, JournalOutcome::Gone);
    ChangeOutWithTarget(-1);
    PostLogLine("客户:%s断开,分流机%s上的题目作废", PeerText(*entry.question).c_str(), route->target.c_str());
    Notify(ForwardNotice::Kind::ClientLeft, entry);
}

// Server thread, at the end of the run.
void CServerRun::Shared::ForwardStopped(Attached& entry)
{
    if (entry.place != Place::OutWithTarget)
        return;
    ChangeOutWithTarget(-1);
    Notify(ForwardNotice::Kind::Stopped, entry);
}

void CServerRun::Shared::OnForwardAnswered(std::uint64_t ticket, std::uintptr_t context, const std::uint8_t* answer)
{
    const auto* key = reinterpret_cast<const QuestionRecord*>(context);
    AnswerRecord record {};
    ReadAnswerRecord(answer, kAnswerRecordSize, record);
    BufferedSocket* connection = nullptr;
    std::uint32_t armId = 0;
    ForwardNotice notice;
    bool own = false;
    {
        std::lock_guard<std::mutex> lock(attachedLock);
        const auto it = attached.find(key);
        if (it == attached.end() || it->second.ticket != ticket || it->second.place != Place::OutWithTarget)
            return; // the client left first
        Attached& entry = it->second;
        const QuestionRecord& question = *entry.question;
        // An answer for another question is no answer to this one.
        own = record.Id == question.Id && std::strncmp(record.Tag, question.Tag, sizeof question.Tag) == 0;
        if (own) {
            entry.place = Place::AnsweredByTarget;
            connection = entry.connection;
            armId = entry.armId;
            outWithTarget.fetch_sub(1);
            Notify(ForwardNotice::Kind::Answered, entry, &notice);
            RecordEnd(entry, JournalOutcome::Forwarded,
                GbkToUtf8(std::string_view(record.Answer, strnlen(record.Answer, sizeof record.Answer))));
        }
    }
    if (!own) {
        FallBack(key, ticket, ForwardFailure::BadAnswer);
        return;
    }
    PostOutWithTarget(notice.outWithTarget);
    // Only the very connection that asked, while it is still the same client, gets these bytes.
    int error = 0;
    const int written = forwardEngine->TCPWriteIfArmed(
        armId, connection, answer, static_cast<int>(kAnswerRecordSize), kRelayTimeoutMs, &error);
    notice.delivered = written == static_cast<int>(kAnswerRecordSize);
    const std::string text = GbkToUtf8(std::string_view(record.Answer, strnlen(record.Answer, sizeof record.Answer)));
    PostLogLine("分流机%s答复:%s,id:%d,%s", notice.target.c_str(), notice.client.c_str(), notice.socket, text.c_str());
    if (!notice.delivered)
        PostLogLine("TCPWrite is failed. Error code = %d\n", written < 0 ? error : ENOTCONN);
    if (forwardListener)
        forwardListener(notice);
}

void CServerRun::Shared::OnForwardFailed(std::uint64_t ticket, std::uintptr_t context, ForwardFailure why)
{
    FallBack(reinterpret_cast<const QuestionRecord*>(context), ticket, why);
}

CServerRun::CServerRun()
    : m_shared(std::make_unique<Shared>())
{
    if (!g_current)
        g_current = this;
}

CServerRun::~CServerRun()
{
    Stop();
    if (g_current == this)
        g_current = nullptr;
}

CServerRun* CServerRun::Current()
{
    return g_current;
}

int CServerRun::Start(const char* address, std::uint16_t port)
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    if (s.held)
        return 1;
    const std::string text = address ? address : "";
    PostLogLine("开始创建服务器,IP地址:%s 端口:%d...", text.c_str(), port);
    if (!s.PrepareRoute(text, port)) {
        PostLogLine("创建服务器%s", "失败");
        return 0;
    }

    std::shared_ptr<CEvent> startEvent;
    try {
        startEvent = std::make_shared<CEvent>(kStartEventName);
    } catch (const std::bad_alloc&) {
        PostLogLine("CreateEvent is failed. Error code = %d\n", ENOMEM);
        s.EndRoute();
        return 0;
    }
    s.journal = s.nextJournal;
    s.engineSettings = s.nextEngineSettings;
    s.started.store(0);
    s.startError.store(0);
    try {
        s.serverThread = std::thread(&Shared::ServerThread, &s, startEvent, text, port);
    } catch (const std::system_error& e) {
        PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
        s.EndRoute();
        return 0;
    }
    s.held = true;
    startEvent->Wait(CEvent::kInfinite);
    startEvent.reset();

    const int started = s.started.load();
    if (!started) {
        PostLogLine("Create server is failed.\n");
        if (const int error = s.startError.load())
            PostLogLine("原因: %s", StartFailureCause(error).c_str());
        // Its tear-down after a failed start is short; waiting for it leaves no thread behind.
        s.serverThread.join();
        s.held = false;
        s.EndRoute();
    }
    PostLogLine("创建服务器%s", started ? "成功" : "失败");
    if (started && s.route)
        PostLogLine("分流已开启:本机等待的题目达到%d道时,新题目转到%s(%s)", s.route->threshold, s.route->target.c_str(),
            s.route->targetAddress.c_str());
    return started;
}

int CServerRun::Stop()
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    if (!s.held)
        return 1;
    PostLogLine("正在停止服务器...");
    s.run.exchange(0);
    s.serverThread.join();
    s.held = false;
    s.EndRoute();
    PostLogLine("停止服务器成功");
    return 1;
}

bool CServerRun::IsRunning() const
{
    m_shared->uiThread.AssertCurrent();
    return m_shared->held;
}

int CServerRun::SendAnswer(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question)
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    const std::size_t answerLength = strnlen(record.Answer, sizeof record.Answer);
    PostLogLine("发送答案:%s", GbkToUtf8(std::string_view(record.Answer, answerLength)).c_str());

    std::uint8_t bytes[kAnswerRecordSize];
    WriteAnswerRecord(record, bytes);
    int error = ENOTCONN;
    int result = kTcpFailed;
    {
        std::lock_guard<std::mutex> send(s.sendLock);
        BufferedSocket* connection = nullptr;
        std::uint32_t armId = 0;
        // The engine writes only while that very connection is open, and keeps it open meanwhile.
        if (s.net && s.AttachedConnection(question, socket, connection, armId))
            result = s.net->TCPWriteIfArmed(
                armId, connection, bytes, static_cast<int>(sizeof bytes), kSendTimeoutMs, &error);
    }
    if (result < 0) {
        PostLogLine("TCPWrite is failed. Error code = %d\n", error);
        return 0;
    }
    return 1;
}

void CServerRun::SetEngineSettings(const EngineSettings& settings)
{
    m_shared->uiThread.AssertCurrent();
    m_shared->nextEngineSettings = settings;
}

void CServerRun::SetJournal(CJournal* journal)
{
    m_shared->uiThread.AssertCurrent();
    m_shared->nextJournal = journal;
    if (!m_shared->held)
        m_shared->journal = journal;
}

int CServerRun::Reject(std::int32_t socket, const QuestionRecord* question)
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    std::lock_guard<std::mutex> send(s.sendLock);
    BufferedSocket* connection = nullptr;
    std::uint32_t armId = 0;
    // The arming id names this very connection; a record re-armed for a newer client has another.
    if (!s.net || !s.AttachedConnection(question, socket, connection, armId))
        return 0;
    return s.net->ShutdownIfArmed(armId, connection) == 1 ? 1 : 0;
}

void CServerRun::SetSplit(const SplitSettings& settings)
{
    m_shared->uiThread.AssertCurrent();
    m_shared->splitSettings = settings;
}

void CServerRun::SetForwardListener(ForwardListener listener)
{
    m_shared->uiThread.AssertCurrent();
    if (!m_shared->held)
        m_shared->forwardListener = std::move(listener);
}

void CServerRun::QuestionsLeftList(int count)
{
    // Never below 0: the list also tells of questions cleared away after the run that handed them.
    int now = m_shared->waiting.load();
    while (!m_shared->waiting.compare_exchange_weak(now, now > count ? now - count : 0)) { }
}

int CServerRun::WaitingCount() const
{
    return m_shared->waiting.load();
}

int CServerRun::OutWithTargetCount() const
{
    return m_shared->outWithTarget.load();
}

int StartServer(const char* address, std::uint16_t port)
{
    CServerRun* run = CServerRun::Current();
    return run ? run->Start(address, port) : 0;
}

int StopServer()
{
    CServerRun* run = CServerRun::Current();
    return run ? run->Stop() : 1;
}

bool IsServerRunning()
{
    CServerRun* run = CServerRun::Current();
    return run && run->IsRunning();
}

int SendAnswer(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question)
{
    CServerRun* run = CServerRun::Current();
    return run ? run->SendAnswer(socket, record, question) : 0;
}

int RejectQuestion(std::int32_t socket, const QuestionRecord* question)
{
    CServerRun* run = CServerRun::Current();
    return run ? run->Reject(socket, question) : 0;
}

void SetServerSplit(const SplitSettings& settings)
{
    if (CServerRun* run = CServerRun::Current())
        run->SetSplit(settings);
}

void QuestionsLeftWaitList(int count)
{
    if (CServerRun* run = CServerRun::Current())
        run->QuestionsLeftList(count);
}

} // namespace kx
