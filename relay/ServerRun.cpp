#include "relay/ServerRun.h"

#include "Socket/EngineRead.h"
#include "Socket/IOCPNet.h"
#include "Socket/TcpFrameIO.h"
#include "Socket/TraceLog.h"
#include "platform/CodePage.h"
#include "platform/Event.h"
#include "platform/ExePath.h"
#include "platform/ThreadCheck.h"
#include "platform/ThreadSignalStack.h"
#include "relay/AnswerRecord.h"
#include "relay/LogLine.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestHeader.h"
#include "relay/WaitListPost.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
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
struct CServerRun::Shared {
    // A question delivered on a connection: its record, owned here until the connection is lost or
    // the run ends, and the connection (record and arming) it came from.
    struct Attached {
        QuestionRecordPtr question;
        BufferedSocket* connection;
        std::uint32_t armId;
        std::int32_t socket;
    };

    CThreadOwner uiThread {"user-interface thread"};
    CThreadOwner receiveThread {"receive thread"};

    std::thread serverThread;
    bool held = false;
    std::atomic<int> started {0};
    std::atomic<int> startError {0}; // the engine's error of a failed start, read after the start event
    std::atomic<int> run {0};

    // The engine of the running server, for SendAnswer. Held across a whole answer write, so the
    // server thread cannot tear the engine down under it.
    std::mutex sendLock;
    CIOCPNet* net = nullptr; // guarded by sendLock

    // Keyed by the record's address, which stays unique while the record lives here.
    std::mutex attachedLock; // after sendLock
    std::unordered_map<const QuestionRecord*, Attached> attached; // guarded by attachedLock

    void ServerThread(std::shared_ptr<CEvent> startEvent, std::string address, std::uint16_t port);
    void ReceiveLoop(CIOCPNet* engine);
    void HandleRequest(CIOCPNet& engine, const EngineRead& read);
    void ConnectionLost(std::uintptr_t userData);
    void ReleaseAttachedQuestions(CIOCPNet& engine);
    QuestionRecordPtr Detach(const QuestionRecord* key);
};

QuestionRecordPtr CServerRun::Shared::Detach(const QuestionRecord* key)
{
    std::lock_guard<std::mutex> lock(attachedLock);
    auto node = attached.extract(key);
    return node ? std::move(node.mapped().question) : QuestionRecordPtr();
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
    try {
        std::lock_guard<std::mutex> lock(attachedLock);
        attached.emplace(key, Attached {std::move(question), connection, read.socketId, key->Socket});
    } catch (const std::bad_alloc&) {
        PostLogLine("添加客户端时，分配内存失败!");
        return;
    }
    // Attached before it is posted, so any later message on the connection is dropped above.
    engine.SetUserData(reinterpret_cast<std::uintptr_t>(key), connection);
    PostNewQuestion(*key);
}

void CServerRun::Shared::ConnectionLost(std::uintptr_t userData)
{
    receiveThread.AssertCurrent();
    if (userData == 0)
        return; // the connection never delivered a question
    QuestionRecordPtr question = Detach(reinterpret_cast<const QuestionRecord*>(userData));
    if (!question)
        return;
    const std::int32_t socket = question->Socket;
    PostLogLine("socket lost id = %d", socket);
    PostQuestionGone(socket, std::move(question));
}

void CServerRun::Shared::ReceiveLoop(CIOCPNet* engine)
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-receive");
    receiveThread.Bind();
    while (run.load() == 1) {
        EngineRead read;
        const int result = read.From(*engine, kReadTimeoutMs);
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
// like a loss, after any of their own new-question messages, and are freed there.
void CServerRun::Shared::ReleaseAttachedQuestions(CIOCPNet& engine)
{
    for (std::uint32_t i = 0; i < engine.RecordCount(); ++i) {
        if (std::uintptr_t user = engine.TakeUserData(engine.RecordAt(i))) {
            if (QuestionRecordPtr question = Detach(reinterpret_cast<const QuestionRecord*>(user))) {
                const std::int32_t socket = question->Socket;
                PostQuestionGone(socket, std::move(question));
            }
        }
    }
    std::unordered_map<const QuestionRecord*, Attached> rest;
    {
        std::lock_guard<std::mutex> lock(attachedLock);
        rest.swap(attached);
    }
    for (auto& [key, entry] : rest)
        PostQuestionGone(entry.socket, std::move(entry.question));
}

void CServerRun::Shared::ServerThread(std::shared_ptr<CEvent> startEvent, std::string address, std::uint16_t port)
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-server");
    CTraceLog trace;
    trace.SetLogPath(StationDataPath("trace/test.log").c_str());
    auto engine = std::make_unique<CIOCPNet>();
    engine->Initialize(&trace);

    if (engine->CreateServer(address.c_str(), port) != 1) {
        startError.store(engine->CreateServerError());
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

    engine->Shutdown();
    ReleaseAttachedQuestions(*engine);
    engine->Uninitialize();
    engine.reset();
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

    std::shared_ptr<CEvent> startEvent;
    try {
        startEvent = std::make_shared<CEvent>(kStartEventName);
    } catch (const std::bad_alloc&) {
        PostLogLine("CreateEvent is failed. Error code = %d\n", ENOMEM);
        return 0;
    }
    s.started.store(0);
    s.startError.store(0);
    try {
        s.serverThread = std::thread(&Shared::ServerThread, &s, startEvent, text, port);
    } catch (const std::system_error& e) {
        PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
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
    }
    PostLogLine("创建服务器%s", started ? "成功" : "失败");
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
        std::int32_t attachedSocket = 0;
        {
            std::lock_guard<std::mutex> lock(s.attachedLock);
            const auto it = s.attached.find(question);
            if (it != s.attached.end()) {
                connection = it->second.connection;
                armId = it->second.armId;
                attachedSocket = it->second.socket;
            }
        }
        // The engine writes only while that very connection is open, and keeps it open meanwhile.
        if (s.net && connection && attachedSocket == socket)
            result = s.net->TCPWriteIfArmed(
                armId, connection, bytes, static_cast<int>(sizeof bytes), kSendTimeoutMs, &error);
    }
    if (result < 0) {
        PostLogLine("TCPWrite is failed. Error code = %d\n", error);
        return 0;
    }
    return 1;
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

} // namespace kx
