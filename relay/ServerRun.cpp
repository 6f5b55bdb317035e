#include "relay/ServerRun.h"

#include "Socket/EngineRead.h"
#include "Socket/IOCPNet.h"
#include "Socket/TcpFrameIO.h"
#include "Socket/TraceLog.h"
#include "platform/CodePage.h"
#include "platform/Event.h"
#include "platform/ExePath.h"
#include "platform/ThreadSignalStack.h"
#include "relay/AnswerRecord.h"
#include "relay/LogLine.h"
#include "relay/Messages.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestHeader.h"
#include "relay/WaitListPost.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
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

// Process-wide state of the one server run. The thread object and the held flag belong to the
// user-interface thread; the started flag is written by the server thread before it signals the
// start event and read by StartServer after the wait, so the event orders the two.
std::thread g_serverThread;
bool g_serverHeld = false;
std::atomic<int> g_started {0};
std::atomic<int> g_run {0};

// The engine of the running server, for SendAnswer. Held across a whole answer write, so the server
// thread cannot tear the engine down under it.
std::mutex g_sendLock;
CIOCPNet* g_net = nullptr; // guarded by g_sendLock

// The connection (record and arming) each attached question came from, keyed by the question
// record's address, which stays unique while the record lives: an entry is removed before its
// record can be released (on the loss report or at the stop).
struct QuestionConnection {
    BufferedSocket* record;
    std::uint32_t armId;
    std::int32_t socket;
};
std::mutex g_connectionLock; // after g_sendLock
std::unordered_map<const QuestionRecord*, QuestionConnection> g_connections; // guarded by g_connectionLock

void ForgetConnection(const QuestionRecord* question)
{
    std::lock_guard<std::mutex> lock(g_connectionLock);
    g_connections.erase(question);
}

void PostQuestionGone(QuestionRecord* question)
{
    PostToWaitList(WM_QUESTION_GONE, static_cast<std::uintptr_t>(static_cast<std::uint32_t>(question->Socket)),
        reinterpret_cast<std::uintptr_t>(question));
}

void HandleRequest(
    CIOCPNet& net, BufferedSocket* connection, std::uint32_t armId, const std::uint8_t* message, std::uint32_t length)
{
    PostLogLine("recv data socket = %d", connection->Socket());
    // One question per connection, answered or not, until the connection is lost.
    if (net.GetUserData(connection) != 0)
        return;
    if (length < kRequestHeaderSize)
        return;

    auto* question = new (std::nothrow) QuestionRecord {};
    if (!question)
        return;
    switch (ParseRequest(message, length, *question)) {
    case RequestParseResult::Ok:
        break;
    case RequestParseResult::NoMemory:
        PostLogLine("添加客户端时，分配内存失败!");
        delete question;
        return;
    default: // a payload that would run past the message is dropped like a short one
        delete question;
        return;
    }
    question->Socket = connection->Socket();
    const char* peer = connection->PeerAddress();
    std::memcpy(question->PeerIp, peer, strnlen(peer, sizeof question->PeerIp - 1)); // the rest stays zero

    try {
        std::lock_guard<std::mutex> lock(g_connectionLock);
        g_connections[question] = QuestionConnection {connection, armId, question->Socket};
    } catch (const std::bad_alloc&) {
        PostLogLine("添加客户端时，分配内存失败!");
        ReleaseQuestionData(*question);
        delete question;
        return;
    }
    // Attached before it is posted, so any later message on the connection is dropped above.
    net.SetUserData(reinterpret_cast<std::uintptr_t>(question), connection);
    PostToWaitList(WM_NEW_QUESTION, reinterpret_cast<std::uintptr_t>(question), 0);
}

void ReceiveLoop(CIOCPNet* net)
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-receive");
    while (g_run.load() == 1) {
        EngineRead read;
        const int result = read.From(*net, kReadTimeoutMs);
        if (result == CIOCPNet::kReadTimedOut)
            continue;
        if (result == CIOCPNet::kReadFailed)
            break;
        if (result == CIOCPNet::kReadConnectionLost) {
            if (read.userData != 0) {
                auto* question = reinterpret_cast<QuestionRecord*>(read.userData);
                ForgetConnection(question);
                PostLogLine("socket lost id = %d", question->Socket);
                PostQuestionGone(question);
            }
            continue;
        }
        HandleRequest(*net, read.record, read.socketId, read.body, read.length);
        net->ReleaseRead(read.item);
    }
}

// Questions still attached when the run ends were never reported lost; they go to the waiting
// list like a loss, after any of their own new-question messages, and are released there.
void ReleaseAttachedQuestions(CIOCPNet& net)
{
    {
        std::lock_guard<std::mutex> lock(g_connectionLock);
        g_connections.clear();
    }
    for (std::uint32_t i = 0; i < net.RecordCount(); ++i) {
        if (std::uintptr_t user = net.TakeUserData(net.RecordAt(i)))
            PostQuestionGone(reinterpret_cast<QuestionRecord*>(user));
    }
}

void ServerThread(std::shared_ptr<CEvent> startEvent, std::string address, std::uint16_t port)
{
    PrepareThreadSignalStack();
    pthread_setname_np(pthread_self(), "kx-server");
    CTraceLog trace;
    trace.SetLogPath(BesideExecutable("trace/test.log").c_str());
    auto net = std::make_unique<CIOCPNet>();
    net->Initialize(&trace);

    if (net->CreateServer(address.c_str(), port) != 1) {
        startEvent->Set();
    } else {
        g_run.exchange(1);
        std::thread receiver;
        try {
            receiver = std::thread(ReceiveLoop, net.get());
        } catch (const std::system_error& e) {
            PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
            g_run.exchange(0);
            startEvent->Set();
        }
        if (receiver.joinable()) {
            {
                std::lock_guard<std::mutex> lock(g_sendLock);
                g_net = net.get();
            }
            g_started.store(1);
            startEvent->Set();
            receiver.join();
        }
    }
    startEvent.reset();
    {
        // Waits for an answer being written; later answers find no engine.
        std::lock_guard<std::mutex> lock(g_sendLock);
        g_net = nullptr;
    }

    net->Shutdown();
    ReleaseAttachedQuestions(*net);
    net->Uninitialize();
    net.reset();
}

} // namespace

int StartServer(const char* address, std::uint16_t port)
{
    if (g_serverHeld)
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
    g_started.store(0);
    try {
        g_serverThread = std::thread(ServerThread, startEvent, text, port);
    } catch (const std::system_error& e) {
        PostLogLine("CreateThread is failed. Error code = %d\n", e.code().value());
        return 0;
    }
    g_serverHeld = true;
    startEvent->Wait(CEvent::kInfinite);
    startEvent.reset();

    const int started = g_started.load();
    if (!started) {
        PostLogLine("Create server is failed.\n");
        // Its tear-down after a failed start is short; waiting for it leaves no thread behind.
        g_serverThread.join();
        g_serverHeld = false;
    }
    PostLogLine("创建服务器%s", started ? "成功" : "失败");
    return started;
}

int StopServer()
{
    if (!g_serverHeld)
        return 1;
    PostLogLine("正在停止服务器...");
    g_run.exchange(0);
    g_serverThread.join();
    g_serverHeld = false;
    PostLogLine("停止服务器成功");
    return 1;
}

bool IsServerRunning()
{
    return g_serverHeld;
}

int SendAnswer(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question)
{
    const std::size_t answerLength = strnlen(record.Answer, sizeof record.Answer);
    PostLogLine("发送答案:%s", GbkToUtf8(std::string_view(record.Answer, answerLength)).c_str());

    std::uint8_t bytes[kAnswerRecordSize];
    WriteAnswerRecord(record, bytes);
    int error = ENOTCONN;
    int result = kTcpFailed;
    {
        std::lock_guard<std::mutex> send(g_sendLock);
        QuestionConnection connection {nullptr, 0, 0};
        {
            std::lock_guard<std::mutex> lock(g_connectionLock);
            const auto it = g_connections.find(question);
            if (it != g_connections.end())
                connection = it->second;
        }
        // The engine writes only while that very connection is open, and keeps it open meanwhile.
        if (g_net && connection.record && connection.socket == socket)
            result = g_net->TCPWriteIfArmed(
                connection.armId, connection.record, bytes, static_cast<int>(sizeof bytes), kSendTimeoutMs, &error);
    }
    if (result < 0) {
        PostLogLine("TCPWrite is failed. Error code = %d\n", error);
        return 0;
    }
    return 1;
}

} // namespace kx
