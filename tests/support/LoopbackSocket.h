#pragma once

// Plain blocking sockets on 127.0.0.1 for tests and benchmarks that play the client or hold a port.
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

namespace kx::test {

constexpr int kLoopbackWaitMs = 10000; // default bound of a client socket's send and receive

// A port on 127.0.0.1 that nothing listens on right now; 0 when the system gave none. Any thread.
std::uint16_t FreeLoopbackPort();

// A blocking client socket connected to 127.0.0.1:port, with receive and send time-outs so that no
// caller waits without bound; -1 on failure. Any thread.
int ConnectLoopback(std::uint16_t port, int timeoutMs = kLoopbackWaitMs);

// Sends (receives) all `size` bytes; false when the connection ended, failed or timed out. Any thread.
bool SendAll(int fd, const void* data, std::size_t size);
bool RecvAll(int fd, void* data, std::size_t size);

// The local port of a bound socket (the peer's port of a connected one); 0 on failure. Any thread.
std::uint16_t LocalPortOf(int fd);
std::uint16_t PeerPortOf(int fd);

// Closes with an immediate reset (RST) instead of an orderly end. Any thread.
void ResetClose(int fd);

// A listening socket on 127.0.0.1 with a port of the system's choice, closed with the object.
// Any one thread.
class CLoopbackListener {
public:
    explicit CLoopbackListener(int backlog = 4);
    ~CLoopbackListener();
    CLoopbackListener(const CLoopbackListener&) = delete;
    CLoopbackListener& operator=(const CLoopbackListener&) = delete;

    bool IsListening() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    std::uint16_t Port() const { return ntohs(m_address.sin_port); }
    const sockaddr_in& Address() const { return m_address; }
    // Hands the descriptor to the caller, who closes it from now on.
    int Release();

private:
    int m_fd = -1;
    sockaddr_in m_address {};
};

} // namespace kx::test
