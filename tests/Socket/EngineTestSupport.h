#pragma once

#include "Socket/IOCPNet.h"
#include "Socket/TraceLog.h"
#include "SocketTestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kx::test {

constexpr int kEventWaitMs = 10000; // bound of every wait for an event that must come

// A port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline void RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A blocking client socket connected to 127.0.0.1:port, with receive and send time-outs so that no
// test waits without bound; -1 on failure.
inline int ConnectClient(std::uint16_t port, int timeoutMs = kEventWaitMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval tv {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool RecvAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline std::uint16_t LocalPortOf(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// 4-byte little-endian length followed by the body.
inline std::vector<std::uint8_t> FrameOf(const std::vector<std::uint8_t>& body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out(4 + body.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    if (!body.empty())
        std::memcpy(out.data() + 4, body.data(), body.size());
    return out;
}

inline void ResetClose(int fd)
{
    linger lg {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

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
        int kind = 0;
        std::uint32_t id = 0;
        std::uint8_t* body = nullptr;
        std::uint32_t length = 0;
        BufferedSocket* record = nullptr;
        ReadItem* item = nullptr;
        std::uintptr_t user = 0;
        const int r = net.Read(50, kind, id, body, length, record, item, user);
        if (r == CIOCPNet::kReadTimedOut)
            continue;
        e.result = r;
        e.kind = kind;
        e.userData = user;
        if (r == CIOCPNet::kReadMessage) {
            e.socketId = id;
            e.record = record;
            e.body.assign(body, body + length);
            net.ReleaseRead(item);
        }
        return e;
    } while (std::chrono::steady_clock::now() < deadline);
    return e;
}

// An engine serving on a free loopback port with its trace in a temporary directory.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_trace.SetLogPath((m_dir.Dir() + "trace/test.log").c_str()), 1);
        m_net = std::make_unique<CIOCPNet>();
        m_net->Initialize(&m_trace);
        for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
            const std::uint16_t port = FreeLoopbackPort();
            if (m_net->CreateServer("127.0.0.1", port) == 1) {
                m_port = port;
            } else {
                // Someone took the port in between: start over with a new engine.
                StopEngine();
                m_net = std::make_unique<CIOCPNet>();
                m_net->Initialize(&m_trace);
            }
        }
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override { StopEngine(); }
    void StopEngine()
    {
        if (!m_net)
            return;
        m_net->Shutdown();
        m_net->Uninitialize();
        m_net.reset();
    }
    std::string Trace() const { return ReadTree(m_dir.Path()); }

    CTempDir m_dir;
    CTraceLog m_trace;
    std::unique_ptr<CIOCPNet> m_net;
    std::uint16_t m_port = 0;
};

} // namespace kx::test
