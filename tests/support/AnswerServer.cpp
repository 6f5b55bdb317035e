#include "AnswerServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kx::test {

namespace {

constexpr std::size_t kRecordSize = 292;
constexpr std::size_t kTagOffset = 4;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kMaxRequest = 64u << 20; // a bigger length word is not a request

std::uint32_t LengthWord(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
        | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLengthWord(std::uint8_t* p, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void SendBytes(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p {fd, POLLOUT, 0};
                if (poll(&p, 1, 1000) > 0)
                    continue;
            }
            return; // the asker has gone: nothing more to do for it
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

std::vector<std::uint8_t> CAnswerServer::AnswerFrame(const std::vector<std::uint8_t>& request, const std::string& text)
{
    std::vector<std::uint8_t> frame(4 + kRecordSize, 0);
    PutLengthWord(frame.data(), static_cast<std::uint32_t>(kRecordSize));
    if (request.size() >= 4 + kTagOffset + kTagSize) {
        std::memcpy(frame.data() + 4, request.data() + 4, 4); // Id
        const auto* tag = request.data() + 4 + kTagOffset;
        const std::size_t tagLength = strnlen(reinterpret_cast<const char*>(tag), kTagSize - 1);
        std::memcpy(frame.data() + 4 + kTagOffset, tag, tagLength);
    }
    std::memcpy(frame.data() + 4 + kTagOffset + kTagSize, text.data(), std::min(text.size(), std::size_t {255}));
    return frame;
}

CAnswerServer::CAnswerServer(Behaviour behaviour, std::string answerText)
    : m_text(std::move(answerText))
    , m_behaviour(behaviour)
{
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (m_listen < 0 || m_wake < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || listen(m_listen, 128) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (m_listen >= 0)
            close(m_listen);
        m_listen = -1;
        return;
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread(&CAnswerServer::Serve, this);
}

CAnswerServer::~CAnswerServer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    Notify();
    if (m_thread.joinable())
        m_thread.join();
    for (Connection& c : m_connections)
        close(c.fd);
    if (m_listen >= 0)
        close(m_listen);
    if (m_wake >= 0)
        close(m_wake);
}

void CAnswerServer::Notify()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
}

void CAnswerServer::SetBehaviour(Behaviour behaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviour = behaviour;
}

void CAnswerServer::ReleaseHeld()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_release = true;
    }
    Notify();
}

std::vector<std::vector<std::uint8_t>> CAnswerServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int CAnswerServer::PeerClosedWhileHeld() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peerClosedWhileHeld;
}

bool CAnswerServer::WaitUntil(const std::function<bool()>& done, int timeoutMs) const
{
    // done() may call the accessors above, so it runs without the lock; each change wakes the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
                == std::cv_status::timeout
            && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return done();
        }
    }
}

void CAnswerServer::Answer(Connection& c, Behaviour behaviour)
{
    std::vector<std::uint8_t> frame = AnswerFrame(c.bytes, m_text);
    switch (behaviour) {
    case Behaviour::ShortAnswer:
        PutLengthWord(frame.data(), static_cast<std::uint32_t>(kRecordSize - 1));
        frame.pop_back();
        break;
    case Behaviour::WrongId:
        PutLengthWord(frame.data() + 4, LengthWord(frame.data() + 4) + 1);
        break;
    case Behaviour::TextWithoutNul:
        std::fill(frame.begin() + 4 + kTagOffset + kTagSize, frame.end(), std::uint8_t {'x'});
        break;
    case Behaviour::ExtraByte:
        frame.push_back(0);
        break;
    case Behaviour::SplitAnswer:
        SendBytes(c.fd, frame.data(), 100);
        frame.erase(frame.begin(), frame.begin() + 100);
        break;
    default:
        break;
    }
    SendBytes(c.fd, frame.data(), frame.size());
    c.held = false;
    c.done = true;
}

void CAnswerServer::Act(Connection& c)
{
    Behaviour behaviour;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(c.bytes);
        behaviour = m_behaviour;
    }
    m_changed.notify_all();
    if (behaviour == Behaviour::Hold)
        c.held = true;
    else if (behaviour == Behaviour::Close) {
        c.done = true;
        shutdown(c.fd, SHUT_RDWR);
    } else
        Answer(c, behaviour);
}

void CAnswerServer::OnReadable(Connection& c)
{
    for (;;) {
        // Never more than the frame still needs: the length word first, then its body.
        std::size_t want = 4;
        if (c.bytes.size() >= 4) {
            const std::uint32_t length = LengthWord(c.bytes.data());
            if (length == 0 || length > kMaxRequest) {
                c.done = true;
                shutdown(c.fd, SHUT_RDWR);
                return;
            }
            want = 4 + length;
        }
        if (c.done || c.held || c.bytes.size() == want) {
            char sink[256];
            const ssize_t n = recv(c.fd, sink, sizeof sink, 0);
            if (n > 0)
                continue; // anything after the one request is ignored
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (c.held) {
                    // Kept open: its answer is still written on release, and goes nowhere.
                    c.peerGone = true;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_peerClosedWhileHeld;
                } else {
                    close(c.fd);
                    c.fd = -1;
                }
            }
            return;
        }
        const std::size_t have = c.bytes.size();
        c.bytes.resize(want);
        const ssize_t n = recv(c.fd, c.bytes.data() + have, want - have, 0);
        c.bytes.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) {
            if (c.bytes.size() == want && want > 4)
                Act(c);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close(c.fd); // closed or broken before the request was whole
        c.fd = -1;
        return;
    }
}

void CAnswerServer::Serve()
{
    for (;;) {
        std::vector<pollfd> fds {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (const Connection& c : m_connections)
            fds.push_back({c.peerGone ? -1 : c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        bool release = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
            release = std::exchange(m_release, false);
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(m_wake, &count, sizeof count);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents)
                OnReadable(m_connections[i - 2]);
        }
        if (release) {
            for (Connection& c : m_connections) {
                if (!c.held)
                    continue;
                Answer(c, Behaviour::Answer);
                if (c.peerGone) {
                    close(c.fd);
                    c.fd = -1;
                }
            }
        }
        // Connections that closed go, except a held one whose answer is still to be written.
        std::vector<Connection> kept;
        for (Connection& c : m_connections) {
            if (c.fd >= 0)
                kept.push_back(std::move(c));
        }
        m_connections.swap(kept);
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                m_connections.push_back(Connection {fd, {}, false, false, false});
            }
        }
        m_changed.notify_all();
    }
}

} // namespace kx::test
