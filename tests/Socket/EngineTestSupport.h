#pragma once

#include "Socket/EngineRead.h"
#include "Socket/IOCPNet.h"
#include "Socket/TraceLog.h"
#include "SocketTestSupport.h"
#include "tests/support/LoopbackSocket.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kx::test {

constexpr int kEventWaitMs = kLoopbackWaitMs; // bound of every wait for an event that must come

// One result of CIOCPNet::Read with a copy of the message body (the item is released at once).
struct EngineEvent {
    int result = CIOCPNet::kReadTimedOut;
    int kind = 0;
    std::uint32_t socketId = 0;
    std::vector<std::uint8_t> body;
    BufferedSocket* record = nullptr;
    std::uintptr_t userData = 0;
};

// Reads until an event arrives or `boundMs` passed (then result -5).
inline EngineEvent NextEvent(CIOCPNet& net, int boundMs = kEventWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    EngineEvent e;
    do {
        EngineRead read;
        const int r = read.From(net, 50);
        if (r == CIOCPNet::kReadTimedOut)
            continue;
        e.result = r;
        e.kind = read.kind;
        e.userData = read.userData;
        if (r == CIOCPNet::kReadMessage) {
            e.socketId = read.socketId;
            e.record = read.record;
            e.body.assign(read.body, read.body + read.length);
            net.ReleaseRead(read.item);
        }
        return e;
    } while (std::chrono::steady_clock::now() < deadline);
    return e;
}

// A client that connected and sent one frame (body Pattern(size, seed)), and the event the reader
// took next; fd -1 when it could not connect or send. Test thread.
struct AskedOnce {
    int fd = -1;
    EngineEvent event;
};

inline AskedOnce AskOnce(CIOCPNet& net, std::uint16_t port, std::size_t size, std::uint32_t seed)
{
    AskedOnce a;
    a.fd = ConnectLoopback(port);
    const auto frame = Frame(Pattern(size, seed));
    if (a.fd >= 0 && !SendAll(a.fd, frame.data(), frame.size())) {
        close(a.fd);
        a.fd = -1;
    }
    if (a.fd >= 0)
        a.event = NextEvent(net);
    return a;
}

// True when the server has ended the connection: the client reads end of stream (or a reset)
// within `boundMs`.
inline bool EndedByServer(int client, int boundMs = kEventWaitMs)
{
    pollfd p {client, POLLIN, 0};
    if (poll(&p, 1, boundMs) != 1)
        return false;
    char byte;
    return recv(client, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Polls `condition` until it holds or `boundMs` passed; its last value.
template<class Condition> bool WaitUntil(Condition condition, int boundMs = kEventWaitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An engine serving on a free loopback port with its trace in a temporary directory; stopped with
// the object. `configure` runs before CreateServer (settings such as time-outs). Test thread only.
class CLoopbackEngine {
public:
    explicit CLoopbackEngine(const std::function<void(CIOCPNet&)>& configure = {})
    {
        if (m_trace.SetLogPath((m_dir.Dir() + "trace/test.log").c_str()) != 1)
            return;
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            m_net = std::make_unique<CIOCPNet>();
            m_net->Initialize(&m_trace);
            if (configure)
                configure(*m_net);
            const std::uint16_t port = FreeLoopbackPort();
            if (port != 0 && m_net->CreateServer("127.0.0.1", port) == 1)
                m_port = port;
            else
                Stop(); // someone took the port in between: start over with a new engine
        }
    }
    ~CLoopbackEngine() { Stop(); }
    CLoopbackEngine(const CLoopbackEngine&) = delete;
    CLoopbackEngine& operator=(const CLoopbackEngine&) = delete;

    // False when no engine could serve (the port is then 0).
    bool Serving() const { return m_port != 0; }
    CIOCPNet& Net() { return *m_net; }
    std::uint16_t Port() const { return m_port; }
    // Everything traced so far.
    std::string Trace() const { return ReadTree(m_dir.Path()); }
    const CTraceLog& TraceSettings() const { return m_trace; }
    // Shuts the engine down and releases it, so that its trace is complete (repeats summarised).
    void Stop()
    {
        if (!m_net)
            return;
        m_net->Shutdown();
        m_net->Uninitialize();
        m_net.reset();
        m_trace.Flush();
    }

private:
    CTempDir m_dir;
    CTraceLog m_trace;
    std::unique_ptr<CIOCPNet> m_net;
    std::uint16_t m_port = 0;
};

// A test with a CLoopbackEngine serving: m_net and m_port for short.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_engine = std::make_unique<CLoopbackEngine>();
        ASSERT_TRUE(m_engine->Serving());
        m_net = &m_engine->Net();
        m_port = m_engine->Port();
    }
    void TearDown() override { m_engine.reset(); }
    std::string Trace() const { return m_engine->Trace(); }

    std::unique_ptr<CLoopbackEngine> m_engine;
    CIOCPNet* m_net = nullptr;
    std::uint16_t m_port = 0;
};

} // namespace kx::test
