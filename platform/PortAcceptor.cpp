#include "platform/PortAcceptor.h"

#include "platform/CompletionPort.h"
#include "platform/PortPacket.h"
#include "platform/PortQueue.h"
#include "platform/PortSockets.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace kx::port {

namespace {

// Pause before accepting again after the system refused a descriptor, doubling while it refuses.
constexpr unsigned kFirstAcceptRetryMs = 10;
constexpr unsigned kLastAcceptRetryMs = 1000;
constexpr int kAcceptBatch = 8; // connections accepted per readiness of the listening socket

// accept(2): the system has no descriptor or memory for a connection now; the connection stays in
// the backlog, and accepting again at once only fails again.
bool IsResourceAcceptError(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// accept(2): errors of a connection that died in the backlog; the next one may be fine.
bool IsTransientAcceptError(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    default:
        return false;
    }
}

} // namespace

CPortAcceptor::CPortAcceptor(CPortQueue& queue, CPortSockets& sockets)
    : m_queue(queue)
    , m_sockets(sockets)
{
}

CPortAcceptor::~CPortAcceptor()
{
    Destroy();
}

bool CPortAcceptor::Create(std::size_t capacity, int epollFd)
{
    m_ring.resize(capacity);
    m_epollFd = epollFd;
    m_retryFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return m_retryFd >= 0 && ArmOneShot(epollFd, EPOLL_CTL_ADD, m_retryFd, kRetryTag);
}

void CPortAcceptor::Destroy()
{
    if (m_retryFd >= 0)
        close(m_retryFd);
    m_retryFd = -1;
}

bool CPortAcceptor::Start(
    int listenFd, std::uintptr_t key, std::uint32_t armId, CPortOverlapped* context, sockaddr_in* peer)
{
    if (!m_sockets.HasSlot(listenFd) || armId == 0) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard guard(m_lock);
    if (m_listenFd.load() < 0) {
        const std::uint32_t listenArmId = m_sockets.ArmIdOf(listenFd);
        if (listenArmId == 0) {
            errno = EBADF;
            return false;
        }
        m_listenArmId = listenArmId;
        m_listenFd.store(listenFd);
    } else if (m_listenFd.load() != listenFd) {
        errno = EINVAL;
        return false;
    }
    if (m_count == m_ring.size()) {
        errno = ENOBUFS;
        return false;
    }
    m_ring[(m_head + m_count) % m_ring.size()] = AcceptEntry {key, armId, context, peer};
    ++m_count;
    if (!ArmListener()) {
        const int error = errno;
        --m_count;
        errno = error;
        return false;
    }
    return true;
}

void CPortAcceptor::CloseListener(int fd)
{
    std::lock_guard guard(m_lock);
    if (m_listenFd.load() != fd)
        return;
    if (m_listenInEpoll)
        epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    m_listenFd.store(-1);
    m_listenArmId = 0;
    m_backlogMaybe = false;
    m_listenInEpoll = false;
    m_count = 0;
    m_retryMs = 0;
    m_retryPending = false;
    const itimerspec off {};
    timerfd_settime(m_retryFd, 0, &off, nullptr);
}

bool CPortAcceptor::ArmListener()
{
    if (!m_listenInEpoll) {
        epoll_event ev {};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = EventData(m_listenFd.load(), m_listenArmId);
        if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_listenFd.load(), &ev) != 0)
            return false;
        m_listenInEpoll = true;
        m_backlogMaybe = true;
    }
    if (m_backlogMaybe && m_count > 0 && !m_retryPending)
        QueueAcceptAttempt();
    return true;
}

void CPortAcceptor::QueueAcceptAttempt()
{
    m_backlogMaybe = false; // until the attempt finds out
    m_queue.PushInternal(Packet {0, EPOLLIN, EventData(m_listenFd.load(), m_listenArmId), kReadyMarker, 0});
}

void CPortAcceptor::RetryAcceptAfter(unsigned ms)
{
    itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (timerfd_settime(m_retryFd, 0, &when, nullptr) != 0
        || !ArmOneShot(m_epollFd, EPOLL_CTL_MOD, m_retryFd, kRetryTag)) {
        QueueAcceptAttempt(); // no timer: better to try again at once than never
        return;
    }
    m_retryPending = true;
}

void CPortAcceptor::HandleRetry()
{
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t n = read(m_retryFd, &expirations, sizeof expirations);
    std::lock_guard guard(m_lock);
    m_retryPending = false;
    if (m_listenFd.load() >= 0 && m_count > 0)
        QueueAcceptAttempt();
    else
        m_backlogMaybe = true;
}

CPortAcceptor::Step CPortAcceptor::AcceptOne(int listenFd, const AcceptEntry& entry, Packet& done)
{
    sockaddr_in peer {};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            m_retryMs = 0; // nobody waits any more
            m_backlogMaybe = false;
            return Step::Stop;
        }
        if (IsTransientAcceptError(error))
            return Step::TryNext;
        if (IsResourceAcceptError(error)) {
            const bool episodeStart = m_retryMs == 0;
            m_retryMs = episodeStart ? kFirstAcceptRetryMs : std::min(2 * m_retryMs, kLastAcceptRetryMs);
            RetryAcceptAfter(m_retryMs);
            if (!episodeStart)
                return Step::Stop; // reported when the episode began
        }
        done = Packet {error, 0, 0, entry.context, entry.armId};
        return Step::Taken;
    }
    m_retryMs = 0;
    if (!m_sockets.RegisterAccepted(fd, entry.key, entry.armId)) {
        close(fd);
        done = Packet {EMFILE, 0, 0, entry.context, entry.armId};
        return Step::Taken;
    }
    if (entry.peer)
        *entry.peer = peer;
    done = Packet {0, 0, 0, entry.context, entry.armId, fd};
    return Step::Taken;
}

// Accepts one connection for the oldest waiting entry; its socket is registered at once with the
// entry's key and arming id, so that its first receive can be started as soon as it is reported.
// When the system refuses a descriptor, the first refusal of an episode completes the oldest entry
// with its error; then the connection stays in the backlog and the other entries wait, while the
// accept is retried after 10 ms, doubling up to 1 s, until one succeeds.
bool CPortAcceptor::HandleReady(std::uint32_t armId, CCompletion& out)
{
    std::lock_guard guard(m_lock);
    const int lfd = m_listenFd.load();
    if (lfd < 0 || armId != m_listenArmId)
        return false;
    if (m_retryPending)
        return false; // refused for want of descriptors: the retry timer tries again
    m_backlogMaybe = true; // until an accept finds the backlog empty
    bool produced = false;
    // Under load several clients wait in the backlog: taking a few per readiness saves a re-arm and a
    // wake-up each; the extra completions queue for this thread.
    int taken = 0;
    while (m_count > 0 && taken < kAcceptBatch) {
        Packet done {};
        const Step step = AcceptOne(lfd, m_ring[m_head], done);
        if (step == Step::TryNext)
            continue;
        if (step == Step::Stop)
            break;
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        ++taken;
        if (!produced) {
            out = CCompletion {done.error, 0, 0, done.context, nullptr, done.armId, done.socket};
            produced = true;
        } else {
            m_queue.PushInternal(done);
        }
        if (m_retryPending)
            break; // the episode's first refusal, reported above
    }
    // A batch that ended before the backlog did goes on at the next Get.
    if (m_backlogMaybe && m_count > 0 && !m_retryPending)
        QueueAcceptAttempt();
    if (taken > 1)
        m_queue.ShareWork();
    return produced;
}

} // namespace kx::port
