#include "LoopbackSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kx::test {

namespace {

sockaddr_in LoopbackAddress(std::uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The port of one end of a socket, asked with getsockname or getpeername; 0 on failure.
std::uint16_t PortOf(int fd, int (*ask)(int, sockaddr*, socklen_t*))
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    if (ask(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

} // namespace

std::uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port 0 lets the kernel choose, and getsockname reads back the port it picked. The socket is
    // closed at once, so the port is known free only as of this call.
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(fd);
    return bound ? ntohs(a.sin_port) : 0;
}

int ConnectLoopback(std::uint16_t port, int timeoutMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // For 1500 ms the timeout is 1 s and 500000 µs; it bounds each later recv and send on this
    // socket.
    const timeval tv {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in a = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the error shows up as false
        // instead.
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        // A zero or failed send, a timeout included, returns false, and part of the data may
        // already be gone.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        // Zero means the peer closed before size bytes arrived; a negative result includes a
        // receive timeout.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::uint16_t LocalPortOf(int fd)
{
    return PortOf(fd, &getsockname);
}

std::uint16_t PeerPortOf(int fd)
{
    return PortOf(fd, &getpeername);
}

void ResetClose(int fd)
{
    // Linger on with zero time makes close discard unsent data and send a reset instead of a
    // normal close.
    const linger lg {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

CLoopbackListener::CLoopbackListener(int backlog)
    : m_address(LoopbackAddress(0))
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof m_address;
    // Any failed step closes the socket and leaves the listener with fd -1 and port 0.
    if (m_fd >= 0
        && (bind(m_fd, reinterpret_cast<sockaddr*>(&m_address), sizeof m_address) != 0 || listen(m_fd, backlog) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &len) != 0)) {
        close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0)
        m_address.sin_port = 0;
}

CLoopbackListener::~CLoopbackListener()
{
    if (m_fd >= 0)
        close(m_fd);
}

// The caller takes ownership of the descriptor, and the destructor then closes nothing.
int CLoopbackListener::Release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

} // namespace kx::test
