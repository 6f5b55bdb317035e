/*
 * Simulates a crowd of clients, each opening a loopback connection, sending one framed request
 * (length word, request header, shared payload) and reading one fixed-size answer frame. All
 * sockets live on one thread running an epoll loop; other threads queue Ask and Leave commands
 * under m_lock and write the eventfd to wake it. Connections sit in slots whose index is their
 * epoll key, reused through m_freeSlots. Request records and counters change under m_lock with
 * m_changed notified, which the Wait methods block on.
 */
#include "ClientCrowd.h"

#include "Descriptors.h"
#include "relay/AnswerRecord.h"
#include "relay/RequestHeader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kx::test {

namespace {

constexpr std::size_t kPrefixSize = 4;
constexpr std::size_t kAnswerFrameSize = kPrefixSize + kAnswerRecordSize;
// All bits set, a value no slot index reaches, marks the eventfd in epoll data.
constexpr std::uint64_t kWakeKey = ~std::uint64_t {0};
constexpr int kPollMs = 100; // how soon the thread sees a stop without a wake-up

void WriteLe32(std::uint8_t* out, std::uint32_t value)
{
    // Little-endian, low byte first: 288 (0x120) is written as 20 01 00 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t ReadLe32(const std::uint8_t* in)
{
    // The top byte is widened before its shift, since as a promoted int a byte from 0x80 up
    // shifted by 24 would not fit.
    return in[0] | in[1] << 8 | in[2] << 16 | std::uint32_t(in[3]) << 24;
}

int SocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

} // namespace

// head holds the length word and encoded header; the payload is sent from the shared m_payload,
// not copied. sent counts bytes across head then payload.
struct CClientCrowd::Connection {
    int fd = -1;
    std::size_t request = 0; // index into m_requests
    std::uint8_t head[kPrefixSize + kRequestHeaderSize] = {};
    std::size_t sent = 0; // of head + payload
    std::uint8_t answer[kAnswerFrameSize] = {};
    std::size_t received = 0;
};

// A null payload becomes an empty vector, so later m_payload->size() calls need no check.
CClientCrowd::CClientCrowd(
    std::uint16_t port, std::uint32_t type, std::shared_ptr<const std::vector<std::uint8_t>> payload)
    : m_port(port)
    , m_type(type)
    , m_payload(payload ? std::move(payload) : std::make_shared<const std::vector<std::uint8_t>>())
{
    RaiseDescriptorLimit(8192); // thousands of clients, and the station's ends of them in a test
    // Non-blocking, so draining it in Run never blocks after another wake-up emptied it; the
    // thread starts last, once m_wake is set.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread(&CClientCrowd::Run, this);
}

CClientCrowd::~CClientCrowd()
{
    {
        // The flag is set before the wake-up write, and m_wake is closed only after join, since
        // the thread's epoll set still watches it.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    const std::uint64_t one = 1;
    if (m_wake >= 0 && write(m_wake, &one, sizeof one) < 0) {
        // the thread sees the flag at its next poll
    }
    m_thread.join();
    if (m_wake >= 0)
        close(m_wake);
}

void CClientCrowd::Ask(int count)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_commands.push_back({Command::Ask, count});
    }
    const std::uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
        // the thread runs its commands at its next poll
    }
}

void CClientCrowd::SetAskAgain(bool again)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_askAgain = again;
}

void CClientCrowd::LeaveAll()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_commands.push_back({Command::Leave, 0});
    }
    const std::uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
        // the thread runs its commands at its next poll
    }
}

int CClientCrowd::Started() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_requests.size());
}

int CClientCrowd::Sent() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sent;
}

int CClientCrowd::Answered() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_answered;
}

int CClientCrowd::Ended() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ended;
}

int CClientCrowd::Open() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_open;
}

template<class Predicate> bool CClientCrowd::WaitFor(int timeoutMs, Predicate done) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

bool CClientCrowd::WaitSent(int count, int timeoutMs) const
{
    return WaitFor(timeoutMs, [&] { return m_sent >= count; });
}

bool CClientCrowd::WaitAnswered(int count, int timeoutMs) const
{
    return WaitFor(timeoutMs, [&] { return m_answered >= count; });
}

bool CClientCrowd::WaitClosed(int timeoutMs) const
{
    // An empty queue is required too, so an Ask queued but not yet run while nothing is open does
    // not pass as closed.
    return WaitFor(timeoutMs, [&] { return m_open == 0 && m_commands.empty(); });
}

std::vector<CClientCrowd::Request> CClientCrowd::Requests() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

CClientCrowd::Request CClientCrowd::RequestOf(std::uint32_t id) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Client values are handed out in order from 1, so the value is the position plus one.
    if (id == 0 || id > m_requests.size())
        return Request {};
    return m_requests[id - 1];
}

void CClientCrowd::Run()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake {};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake);
    std::vector<epoll_event> events(512);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // m_stop is checked once per pass; the wake-up or the kPollMs timeout ends each wait.
            if (m_stop)
                break;
        }
        RunCommands();
        const int n = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), kPollMs);
        for (int k = 0; k < n; ++k) {
            if (events[k].data.u64 == kWakeKey) {
                std::uint64_t count;
                if (read(m_wake, &count, sizeof count) < 0) {
                    // nothing to take: another wake-up already did
                }
                continue;
            }
            OnReady(static_cast<std::size_t>(events[k].data.u64), events[k].events);
        }
    }
    // On stop, open sockets are closed without touching any request record, and m_open is set to 0
    // directly for WaitClosed.
    for (std::size_t slot = 0; slot < m_connections.size(); ++slot) {
        if (m_connections[slot] && m_connections[slot]->fd >= 0)
            close(m_connections[slot]->fd);
    }
    m_connections.clear();
    close(m_epoll);
    m_epoll = -1;
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = 0;
    m_changed.notify_all();
}

void CClientCrowd::RunCommands()
{
    // Takes one command at a time and drops the lock while running it, so other threads can queue
    // more meanwhile; an empty queue notifies waiters, which WaitClosed relies on.
    for (;;) {
        Command command;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_commands.empty()) {
                m_changed.notify_all();
                return;
            }
            command = m_commands.front();
            m_commands.pop_front();
        }
        if (command.kind == Command::Ask) {
            for (int i = 0; i < command.count; ++i)
                StartOne();
            continue;
        }
        // Leave closes every open socket and frees its slot; these requests are marked neither
        // answered nor ended.
        int left = 0;
        for (std::size_t slot = 0; slot < m_connections.size(); ++slot) {
            if (m_connections[slot] && m_connections[slot]->fd >= 0) {
                close(m_connections[slot]->fd); // also leaves the epoll set
                m_connections[slot].reset();
                m_freeSlots.push_back(slot);
                ++left;
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_open -= left;
    }
}

void CClientCrowd::StartOne()
{
    auto connection = std::make_unique<Connection>();
    // Ids and record positions advance together, which RequestOf relies on to find a record by id.
    const std::uint32_t id = m_nextId++;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        connection->request = m_requests.size();
        m_requests.emplace_back();
        m_requests.back().id = id;
        ++m_open;
    }
    RequestHeader header {};
    header.Id = id;
    // Tag gets five bytes without a NUL; the rest of the zero-initialised header stays zero.
    std::memcpy(header.Tag, "crowd", 5);
    header.Type = m_type;
    header.DataLength = static_cast<std::uint32_t>(m_payload->size());
    // The length word counts header and payload but not itself: with an empty payload it equals
    // kRequestHeaderSize.
    WriteLe32(connection->head, static_cast<std::uint32_t>(kRequestHeaderSize + m_payload->size()));
    std::uint8_t headerBytes[kRequestHeaderSize];
    WriteRequestHeader(header, headerBytes);
    std::memcpy(connection->head + kPrefixSize, headerBytes, sizeof headerBytes);

    std::size_t slot;
    if (!m_freeSlots.empty()) {
        slot = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else {
        slot = m_connections.size();
        m_connections.emplace_back();
    }
    m_connections[slot] = std::move(connection);
    Connection& c = *m_connections[slot];

    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        Finish(slot, false, errno);
        return;
    }
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal non-blocking result; EPOLLOUT then reports the finished connect, a
    // failure showing as EPOLLERR or EPOLLHUP.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
        Finish(slot, false, errno);
        return;
    }
    epoll_event ev {};
    ev.events = EPOLLOUT;
    ev.data.u64 = slot;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &ev);
}

void CClientCrowd::OnReady(std::size_t slot, std::uint32_t events)
{
    if (slot >= m_connections.size() || !m_connections[slot])
        return; // left meanwhile
    Connection& c = *m_connections[slot];
    const std::size_t total = sizeof c.head + m_payload->size();
    // While sent is below total the connection is still sending; after that each event means
    // answer bytes.
    if (c.sent < total) {
        if (events & (EPOLLERR | EPOLLHUP)) {
            Finish(slot, false, SocketError(c.fd));
            return;
        }
        iovec parts[2];
        int count = 0;
        // Up to two iovecs resume a partial send: with sent at 10, the first starts 10 bytes into
        // head, and payloadSent stays 0 until all of head is out.
        if (c.sent < sizeof c.head)
            parts[count++] = {c.head + c.sent, sizeof c.head - c.sent};
        const std::size_t payloadSent = c.sent > sizeof c.head ? c.sent - sizeof c.head : 0;
        if (payloadSent < m_payload->size())
            parts[count++]
                = {const_cast<std::uint8_t*>(m_payload->data()) + payloadSent, m_payload->size() - payloadSent};
        msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL makes a write to a closed peer an error instead of SIGPIPE; EAGAIN just
        // waits for the next EPOLLOUT.
        const ssize_t s = sendmsg(c.fd, &message, MSG_NOSIGNAL);
        if (s < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Finish(slot, false, errno);
            return;
        }
        c.sent += static_cast<std::size_t>(s);
        if (c.sent < total)
            return;
        {
            // sentAt and m_sent mark when the last request byte left; epoll then switches to
            // EPOLLIN for the answer.
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests[c.request].sentAt = Clock::now();
            ++m_sent;
            m_changed.notify_all();
        }
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u64 = slot;
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
        return;
    }
    // At most the rest of one answer frame is read, so bytes past it are never taken; a close
    // before the frame is whole ends the request with error 0.
    const ssize_t r = recv(c.fd, c.answer + c.received, sizeof c.answer - c.received, 0);
    if (r < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Finish(slot, false, errno);
        return;
    }
    if (r == 0) {
        Finish(slot, false, 0);
        return;
    }
    c.received += static_cast<std::size_t>(r);
    if (c.received == sizeof c.answer)
        Finish(slot, true, 0);
}

void CClientCrowd::Finish(std::size_t slot, bool answered, int error)
{
    Connection& c = *m_connections[slot];
    const Clock::time_point now = Clock::now();
    AnswerRecord record {};
    // An answer counts only if the length word equals kAnswerRecordSize and the record parses;
    // otherwise the request is ended with the error given, 0 when a whole frame arrived but did
    // not parse.
    const bool readable = answered && ReadLe32(c.answer) == kAnswerRecordSize
        && ReadAnswerRecord(c.answer + kPrefixSize, kAnswerRecordSize, record);
    if (c.fd >= 0)
        close(c.fd);
    const std::size_t request = c.request;
    m_connections[slot].reset();
    m_freeSlots.push_back(slot);
    bool again;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Request& r = m_requests[request];
        --m_open;
        if (readable) {
            r.answeredAt = now;
            // The text runs to its first NUL or, without one, the whole field.
            r.answer.assign(record.Answer, strnlen(record.Answer, sizeof record.Answer));
            ++m_answered;
        } else {
            r.ended = true;
            r.error = error;
            ++m_ended;
        }
        // Asking again needs a readable answer, the flag and no stop; StartOne runs after the lock
        // is released because it takes m_lock itself, and reuses the slot just freed.
        again = readable && m_askAgain && !m_stop;
        m_changed.notify_all();
    }
    if (again)
        StartOne();
}

} // namespace kx::test
