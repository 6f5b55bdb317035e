#include "relay/ServerRun.h"

#include "Socket/EngineRead.h"
#include "Socket/EngineSettings.h"
#include "Socket/IOCPNet.h"
#include "Socket/MemoryBudget.h"
#include "Socket/TcpFrameIO.h"
#include "Socket/TraceLog.h"
#include "platform/CodePage.h"
#include "platform/Event.h"
#include "platform/ExePath.h"
#include "platform/ThreadCheck.h"
#include "platform/ThreadSignalStack.h"
#include "platform/WallClock.h"
#include "relay/AnswerRecord.h"
#include "relay/AttachedQuestions.h"
#include "relay/LogLine.h"
#include "relay/QuestionPool.h"
#include "relay/QuestionSink.h"
#include "relay/RequestHeader.h"
#include "relay/RunJournal.h"
#include "relay/SplitRoute.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

namespace kx {

namespace {

constexpr unsigned kReadTimeoutMs = 100;
constexpr unsigned kSendTimeoutMs = 10000;
constexpr const char* kStartEventName = "Global\\server_state";

// The request as the client framed it (length word and body), for the splitting target.
std::vector<std::uint8_t> Reframe(const EngineRead& read)
{
    std::vector<std::uint8_t> frame(4 + read.length);
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(read.length >> (8 * i));
    std::memcpy(frame.data() + 4, read.body, read.length);
    return frame;
}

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
struct CServerRun::Shared {
    explicit Shared(CQuestionSink& questionSink)
        : sink(questionSink)
        , route(attached, questionSink, journal)
    {
    }

    CThreadOwner uiThread {"user-interface thread"};
    CThreadOwner receiveThread {"receive thread"};
    CQuestionSink& sink;

    std::thread serverThread;
    bool held = false;
    std::atomic<int> started {0};
    std::atomic<int> startError {0}; // the engine's error of a failed start, read after the start event
    std::atomic<int> run {0};

    // The journal of the running server: set by Start before the server thread exists, read by the
    // run's threads, changed only while none runs.
    CRunJournal journal;
    CJournal* nextJournal = nullptr; // as set, user-interface thread
    EngineSettings nextEngineSettings; // as set, user-interface thread
    EngineSettings engineSettings; // of the running server: set by Start before the server thread exists

    // The engine of the running server, for answers and rejects. Held across a whole answer write,
    // so the server thread cannot tear the engine down under it.
    std::mutex sendLock;
    CIOCPNet* net = nullptr; // guarded by sendLock

    CAttachedQuestions attached; // its lock after sendLock
    CSplitRoute route;
    // The memory of the questions made (records and payloads), recycled across requests and runs;
    // what it keeps free is bounded by the running engine's memory limit.
    const std::shared_ptr<CQuestionPool> pool = std::make_shared<CQuestionPool>(0);

    void ServerThread(std::shared_ptr<CEvent> startEvent, std::string address, std::uint16_t port);
    void Serve(CIOCPNet& engine, CEvent& startEvent);
    void ReceiveLoop(CIOCPNet* engine);
    void HandleRequest(CIOCPNet& engine, const EngineRead& read);
    QuestionPtr MakeQuestion(CIOCPNet& engine, const EngineRead& read);
    void ConnectionLost(std::uintptr_t userData);
    void ReleaseAttachedQuestions(CIOCPNet& engine);
    void EndAttached(CAttachedQuestions::Attached& entry);
};

QuestionPtr CServerRun::Shared::MakeQuestion(CIOCPNet& engine, const EngineRead& read)
{
    auto question = std::allocate_shared<Question>(CPoolAllocator<Question>(pool));
    QuestionRecord& record = question->record;
    if (ParseRequestFields(read.body, read.length, record) != RequestParseResult::Ok)
        return nullptr; // a payload that would run past the message is dropped like a short one
    // The engine's charge for the bytes travels with them: the memory limit counts them until the last
    // holder of the question (the queue, a desk, the decoder, ...) lets them go, on whatever thread.
    record.Data = pool->CopyBytes(read.body + kRequestHeaderSize, record.DataLength, engine.TakeCharge(read.item));
    if (!record.Data) {
        PostLogLine("添加客户端时，分配内存失败!");
        return nullptr;
    }
    BufferedSocket* connection = read.record;
    record.Socket = connection->Socket();
    const char* peer = connection->PeerAddress();
    std::memcpy(record.PeerIp, peer, strnlen(peer, sizeof record.PeerIp - 1)); // the rest stays zero
    question->id = NextQuestionId();
    question->peerPort = connection->PeerPort();
    question->arrivedMs = WallClockMs();
    // On record before anyone can report its end.
    question->journalId = journal.Arrived(*question);
    return question;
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

    QuestionPtr question;
    std::uint64_t ticket = 0;
    std::vector<std::uint8_t> frame; // the request as the client framed it, for the target
    try {
        question = MakeQuestion(engine, read);
        if (!question)
            return;
        ticket = route.TicketFor(question->record);
        if (ticket)
            frame = Reframe(read);
    } catch (const std::bad_alloc&) {
        PostLogLine("添加客户端时，分配内存失败!");
        return;
    }
    CAttachedQuestions::Attached entry;
    entry.question = question;
    entry.connection = connection;
    entry.armId = read.socketId;
    entry.place = ticket ? CAttachedQuestions::Place::OutWithTarget : CAttachedQuestions::Place::Listed;
    entry.ticket = ticket;
    entry.arrived = std::chrono::steady_clock::now();
    if (!attached.Attach(std::move(entry))) {
        PostLogLine("添加客户端时，分配内存失败!");
        journal.Ended(*question, JournalOutcome::Gone);
        return;
    }
    // Attached before it is handed on (or forwarded), so any later message on the connection is
    // dropped above, also while the target has the question.
    engine.SetUserData(static_cast<std::uintptr_t>(question->id), connection);
    if (ticket)
        route.SendToTarget(*question, ticket, std::move(frame));
    else
        route.List(question);
}

void CServerRun::Shared::ConnectionLost(std::uintptr_t userData)
{
    receiveThread.AssertCurrent();
    if (userData == 0)
        return; // the connection never delivered a question
    std::optional<CAttachedQuestions::Attached> entry = attached.Detach(static_cast<QuestionId>(userData));
    if (!entry)
        return;
    PostLogLine("socket lost id = %d", entry->question->record.Socket);
    route.ClientLeft(*entry);
    // Only a listed question is the list's business; the others were never shown there.
    if (entry->place == CAttachedQuestions::Place::Listed)
        sink.Gone(entry->question->id);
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

// A question still attached when the run ends was never reported lost: on record it stopped (the
// user-interface thread waits in Stop meanwhile, so an answer it sent before is already on record
// and stays the question's end), and a listed one leaves the list like a loss.
void CServerRun::Shared::EndAttached(CAttachedQuestions::Attached& entry)
{
    journal.Ended(*entry.question, JournalOutcome::Stopped);
    route.Stopped(entry);
    if (entry.place == CAttachedQuestions::Place::Listed)
        sink.Gone(entry.question->id);
}

void CServerRun::Shared::ReleaseAttachedQuestions(CIOCPNet& engine)
{
    // In the order of the engine's records first, as their connections are handed back.
    for (std::uint32_t i = 0; i < engine.RecordCount(); ++i) {
        if (const std::uintptr_t user = engine.TakeUserData(engine.RecordAt(i))) {
            if (std::optional<CAttachedQuestions::Attached> entry = attached.Detach(static_cast<QuestionId>(user)))
                EndAttached(*entry);
        }
    }
    for (CAttachedQuestions::Attached& entry : attached.DetachAll())
        EndAttached(entry);
}

void CServerRun::Shared::Serve(CIOCPNet& engine, CEvent& startEvent)
{
    run.exchange(1);
    std::thread receiver;
    try {
        receiver = std::thread(&Shared::ReceiveLoop, this, &engine);
    } catch (const std::system_error& e) {
        PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
        run.exchange(0);
        startEvent.Set();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sendLock);
        net = &engine;
    }
    started.store(1);
    startEvent.Set();
    receiver.join();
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
    } else if (!route.StartForwarder(*engine)) {
        startError.store(EAGAIN); // its thread could not be made
        startEvent->Set();
    } else {
        Serve(*engine, *startEvent);
    }
    startEvent.reset();
    {
        // Waits for an answer being written; later answers find no engine.
        std::lock_guard<std::mutex> lock(sendLock);
        net = nullptr;
    }
    route.StopForwarder();
    engine->Shutdown();
    ReleaseAttachedQuestions(*engine);
    engine->Uninitialize();
    engine.reset();
}

CServerRun::CServerRun(CQuestionSink& sink)
    : m_shared(std::make_unique<Shared>(sink))
{
}

CServerRun::~CServerRun()
{
    Stop();
}

int CServerRun::Start(const char* address, std::uint16_t port)
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    if (s.held)
        return 1;
    const std::string text = address ? address : "";
    PostLogLine("开始创建服务器,IP地址:%s 端口:%d...", text.c_str(), port);
    if (!s.route.Prepare(text, port)) {
        PostLogLine("创建服务器%s", "失败");
        return 0;
    }

    std::shared_ptr<CEvent> startEvent;
    try {
        startEvent = std::make_shared<CEvent>(kStartEventName);
    } catch (const std::bad_alloc&) {
        PostLogLine("CreateEvent is failed. Error code = %d\n", ENOMEM);
        s.route.End();
        return 0;
    }
    s.journal.Set(s.nextJournal);
    s.engineSettings = s.nextEngineSettings;
    // Questions' bytes in use never exceed the limit, so neither do those kept free for the next ones.
    s.pool->SetKeptLimit(s.engineSettings.MemoryLimitInForce());
    s.started.store(0);
    s.startError.store(0);
    try {
        s.serverThread = std::thread(&Shared::ServerThread, &s, startEvent, text, port);
    } catch (const std::system_error& e) {
        PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
        s.route.End();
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
        s.route.End();
    }
    PostLogLine("创建服务器%s", started ? "成功" : "失败");
    if (started)
        s.route.LogOn();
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
    s.route.End();
    // A stopped station keeps no free memory for questions; the next start sets the limit again.
    s.pool->SetKeptLimit(0);
    PostLogLine("停止服务器成功");
    return 1;
}

bool CServerRun::IsRunning() const
{
    m_shared->uiThread.AssertCurrent();
    return m_shared->held;
}

int CServerRun::SendAnswer(const Question& question, const AnswerRecord& record)
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    if (LogLineWanted())
        PostLogLine("发送答案:%s", GbkFieldToUtf8(record.Answer).c_str());

    std::uint8_t bytes[kAnswerRecordSize];
    WriteAnswerRecord(record, bytes);
    int error = ENOTCONN;
    int result = kTcpFailed;
    {
        std::lock_guard<std::mutex> send(s.sendLock);
        BufferedSocket* connection = nullptr;
        std::uint32_t armId = 0;
        // The engine writes only while that very connection is open, and keeps it open meanwhile.
        if (s.net && s.attached.Connection(question.id, connection, armId))
            result = s.net->TCPWriteIfArmed(
                armId, connection, bytes, static_cast<int>(sizeof bytes), kSendTimeoutMs, &error);
    }
    if (result < 0) {
        PostLogLine("TCPWrite is failed. Error code = %d\n", error);
        return 0;
    }
    return 1;
}

int CServerRun::Reject(const Question& question)
{
    Shared& s = *m_shared;
    s.uiThread.AssertCurrent();
    std::lock_guard<std::mutex> send(s.sendLock);
    BufferedSocket* connection = nullptr;
    std::uint32_t armId = 0;
    // The arming id names this very connection; a record re-armed for a newer client has another.
    if (!s.net || !s.attached.Connection(question.id, connection, armId))
        return 0;
    return s.net->ShutdownIfArmed(armId, connection) == 1 ? 1 : 0;
}

void CServerRun::SetJournal(CJournal* journal)
{
    m_shared->uiThread.AssertCurrent();
    m_shared->nextJournal = journal;
    if (!m_shared->held)
        m_shared->journal.Set(journal);
}

void CServerRun::SetEngineSettings(const EngineSettings& settings)
{
    m_shared->uiThread.AssertCurrent();
    m_shared->nextEngineSettings = settings;
}

void CServerRun::SetSplit(const SplitSettings& settings)
{
    m_shared->uiThread.AssertCurrent();
    m_shared->route.SetSettings(settings);
}

void CServerRun::QuestionsLeft(int count)
{
    m_shared->route.QuestionsLeft(count);
}

int CServerRun::WaitingCount() const
{
    return m_shared->route.Waiting();
}

int CServerRun::OutWithTargetCount() const
{
    return m_shared->route.OutWithTarget();
}

} // namespace kx
