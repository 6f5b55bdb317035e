/*
 * Implements CCompletionPort over one epoll descriptor. Impl owns the epoll set together with the
 * reader gate, the packet queue, the socket table and the acceptor, each constructed on the ones
 * before it. Get and GetForReader both run Impl::Wait. Wait pops queued packets first, lets a
 * non-reader park while the gate asks it to, and otherwise waits in epoll_wait. TakeEvents handles
 * the first event itself and queues the rest as ready markers for other threads. A socket's tag
 * decodes to a descriptor and an arming id and goes to the acceptor or the socket table. Each
 * public call sets EBADF when the port has not been created.
 */
#include "platform/CompletionPort.h"

#include "platform/PortAcceptor.h"
#include "platform/PortPacket.h"
#include "platform/PortQueue.h"
#include "platform/PortReaderGate.h"
#include "platform/PortSockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kx {

namespace port {

std::int64_t NowMs()
{
    // Uses the steady clock, so a change of wall-clock time never moves the times measured with
    // it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace port

namespace {

// Upper bound on socket slots; it is used when RLIMIT_NOFILE is unlimited or higher than this.
constexpr int kMaxSlots = 65536;
constexpr int kEventBatch = 32; // epoll events taken per wait; the rest queue for the same thread

} // namespace

// One epoll set with the port's parts: the reader's gate, the queue and its wake-up, the sockets
// and the accepts. Get's loop lives here.
struct CCompletionPort::Impl {
    int epollFd = -1;
    port::CPortReaderGate gate;
    // Members are built in declaration order, and each part takes references to the parts above
    // it. Moving a line would hand a part a reference to a member not yet constructed.
    port::CPortQueue queue {gate};
    port::CPortSockets sockets {queue};
    port::CPortAcceptor acceptor {queue, sockets};

    ~Impl()
    {
        // The parts are destroyed first; the epoll descriptor they were registered with is closed
        // last.
        acceptor.Destroy();
        gate.Destroy();
        queue.Destroy();
        if (epollFd >= 0)
            close(epollFd);
    }

    bool Create(std::uint32_t queueCapacity, std::uint32_t acceptCapacity);

    // One readiness (from epoll or queued): a completion for `out`, or false when there is nothing
    // to report (a stale event, a receive that found no data yet).
    bool HandleEvent(
        std::uint64_t data, std::uint32_t events, CCompletion& out, char* scratch, std::uint32_t scratchSize)
    {
        if (data == port::kWakeTag) {
            port::Packet popped;
            // HandleWake gives false when the wake-up yields no packet, so the caller goes on
            // waiting.
            if (!queue.HandleWake(popped))
                return false;
            return TakePacket(popped, out, scratch, scratchSize);
        }
        if (data == port::kRetryTag) {
            acceptor.HandleRetry();
            return false;
        }
        // A socket's tag carries the descriptor in its low 32 bits and the arming id in its high
        // 32 bits. For example, fd 7 with id 3 is the tag 0x0000000300000007.
        const int fd = static_cast<int>(data & 0xFFFFFFFFu);
        const auto armId = static_cast<std::uint32_t>(data >> 32);
        if (acceptor.IsListener(fd))
            return acceptor.HandleReady(armId, out);
        return sockets.HandleReady(fd, armId, events, out, scratch, scratchSize);
    }

    // A packet taken from the queue: a completion, or a readiness to act on.
    bool TakePacket(const port::Packet& p, CCompletion& out, char* scratch, std::uint32_t scratchSize)
    {
        // A ready marker is a readiness that TakeEvents queued. Its key holds the epoll tag and
        // its bytes hold the event mask, so the marker is handled as if it came from epoll.
        if (p.context == port::kReadyMarker)
            return HandleEvent(p.key, p.bytes, out, scratch, scratchSize);
        // Any other packet is a finished operation or a posted packet; its data pointer is null.
        out = CCompletion {p.error, p.bytes, p.key, p.context, nullptr, p.armId, p.socket};
        return true;
    }

    // Get's loop; `reader`: the caller is the reader (GetForReader), 2 when its wake-up came.
    int Wait(unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize, bool reader);
    // The events of one epoll_wait: the first is handled here (1 when it gave `out`), the others are
    // queued and shared with idle threads; 2 when only the reader's wake-up came for the reader.
    int TakeEvents(
        const epoll_event* events, int n, CCompletion& out, char* scratch, std::uint32_t scratchSize, bool reader);
};

bool CCompletionPort::Impl::Create(std::uint32_t queueCapacity, std::uint32_t acceptCapacity)
{
    rlimit limit {};
    // For example, a soft limit of 1024 gives 1024 slots. An unlimited limit, or one above 65536,
    // gives 65536.
    int slots = kMaxSlots;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        slots = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxSlots));
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        return false;
    sockets.Create(slots, epollFd);
    // With the default queueCapacity of 65536 and 1024 slots, the queue holds 65536 + 1024 + 2 =
    // 66562 packets. The acceptor gets max(1024, acceptCapacity) + 1 entries.
    return queue.Create(
               static_cast<std::size_t>(queueCapacity) + static_cast<std::size_t>(slots) + 2, queueCapacity, epollFd)
        && acceptor.Create(std::max<std::size_t>(static_cast<std::size_t>(slots), acceptCapacity) + 1, epollFd)
        && gate.Create(epollFd, queue.Hint());
}

int CCompletionPort::Impl::Wait(
    unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize, bool reader)
{
    queue.MarkGetter();
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    epoll_event events[kEventBatch];
    for (;;) {
        port::Packet p;
        // A popped packet that yields no completion, such as a stale readiness, only restarts the
        // loop.
        if (queue.QueuedHint() > 0 && queue.Pop(p)) {
            if (TakePacket(p, out, scratch, scratchSize))
                return 1;
            continue;
        }
        bool asSentinel = false;
        // The reader never parks. Any other thread asks the gate whether to wait on the side
        // instead of in epoll.
        const int parkMs = reader ? 0 : gate.ParkMs(asSentinel);
        if (parkMs > 0) {
            gate.Park(parkMs, asSentinel);
            // Once the deadline has passed, control falls through to one epoll_wait with a wait of
            // 0, so ready events are still collected before the call returns 0.
            if (infinite || Clock::now() < deadline)
                continue;
        }
        int wait = -1;
        if (!infinite) {
            // Rounding up turns, for example, 0.4 ms left into a 1 ms wait instead of a 0 ms poll
            // that would spin. A time already past is clamped to 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        if (!reader)
            wait = gate.StandInWaitMs(wait);
        gate.EnterEpoll();
        const int n = epoll_wait(epollFd, events, kEventBatch, wait);
        gate.LeaveEpoll();
        if (n < 0) {
            // A signal restarts the loop, and the remaining wait is computed again from the fixed
            // deadline.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            if (infinite || Clock::now() < deadline)
                continue;
            // One last pop at the deadline, so that a packet queued during the wait is returned
            // instead of a timeout.
            if (queue.Pop(p) && TakePacket(p, out, scratch, scratchSize))
                return 1;
            return 0;
        }
        // A result of 1 is a completion and 2 is the reader's wake-up; 0 means the batch gave
        // nothing, so the loop waits again.
        if (const int rc = TakeEvents(events, n, out, scratch, scratchSize, reader); rc != 0)
            return rc;
    }
}

int CCompletionPort::Impl::TakeEvents(
    const epoll_event* events, int n, CCompletion& out, char* scratch, std::uint32_t scratchSize, bool reader)
{
    // One-shot events belong to this thread now. The wake-up is never kept: it stands for packets any
    // thread may take, and a thread that leaves before its next Get (as at shutdown) would take it
    // along, so that a thread already waiting never learns of them.
    int first = -1;
    int queued = 0;
    bool woken = false;
    for (int k = 0; k < n; ++k) {
        const std::uint64_t tag = events[k].data.u64;
        if (tag == port::kReaderTag) {
            // The reader's event is handled on every pass; woken records whether it counted for
            // this caller.
            woken = gate.HandleReaderWake(reader) || woken;
        } else if (first < 0) {
            first = k;
        } else if (tag == port::kWakeTag) {
            queue.RearmWake();
        } else {
            // Queued as a ready marker: error 0, the event mask in bytes, and the tag in key,
            // which TakePacket decodes later.
            queue.PushInternal(port::Packet {0, events[k].events, tag, port::kReadyMarker, 0});
            ++queued;
        }
    }
    if (queued > 0)
        queue.ShareWork();
    if (first >= 0 && HandleEvent(events[first].data.u64, events[first].events, out, scratch, scratchSize))
        return 1;
    // When the first event gave nothing, the reader still returns 2 if its wake-up came; otherwise
    // 0 keeps Wait looping.
    return woken ? 2 : 0;
}

CCompletionPort::CCompletionPort() = default;

CCompletionPort::~CCompletionPort()
{
    Destroy();
}

bool CCompletionPort::Create(std::uint32_t queueCapacity, std::uint32_t acceptCapacity)
{
    // Calling Create on an open port first tears the old port down.
    Destroy();
    if (queueCapacity == 0) {
        errno = EINVAL;
        return false;
    }
    auto impl = std::make_unique<Impl>();
    if (!impl->Create(queueCapacity, acceptCapacity)) {
        // errno is saved because destroying the partly built Impl makes close calls that can
        // overwrite it.
        const int error = errno;
        impl.reset(); // closes what was made
        errno = error;
        return false;
    }
    m_impl = std::move(impl);
    return true;
}

void CCompletionPort::Destroy()
{
    m_impl.reset();
}

bool CCompletionPort::IsOpen() const
{
    return m_impl != nullptr;
}

int CCompletionPort::SlotCapacity() const
{
    return m_impl ? m_impl->sockets.SlotCount() : 0;
}

bool CCompletionPort::Associate(int fd, std::uintptr_t key, std::uint32_t armId)
{
    if (!m_impl) {
        errno = EBADF;
        return false;
    }
    return m_impl->sockets.Associate(fd, key, armId);
}

bool CCompletionPort::StartAccept(
    int listenFd, std::uintptr_t key, std::uint32_t armId, CPortOverlapped* context, sockaddr_in* peer)
{
    if (!m_impl) {
        errno = EBADF;
        return false;
    }
    return m_impl->acceptor.Start(listenFd, key, armId, context, peer);
}

bool CCompletionPort::StartRecv(
    int fd, CPortOverlapped* context, char* buffer, std::uint32_t length, bool tryNow, bool ownBuffer)
{
    if (!m_impl) {
        errno = EBADF;
        return false;
    }
    return m_impl->sockets.StartRecv(fd, context, buffer, length, tryNow, ownBuffer);
}

bool CCompletionPort::StartSend(int fd, CPortOverlapped* context, const char* data, std::uint32_t length)
{
    if (!m_impl) {
        errno = EBADF;
        return false;
    }
    return m_impl->sockets.StartSend(fd, context, data, length);
}

bool CCompletionPort::Post(std::uint32_t bytes, std::uintptr_t key, void* context)
{
    if (!m_impl) {
        errno = EBADF;
        return false;
    }
    // A posted packet carries error 0 and arming id 0, which is why its completion reports armId
    // 0.
    return m_impl->queue.Post(port::Packet {0, bytes, key, context, 0});
}

void CCompletionPort::ShareQueued()
{
    if (m_impl)
        m_impl->queue.ShareQueued();
}

void CCompletionPort::CloseSocket(int fd)
{
    if (!m_impl) {
        if (fd >= 0)
            close(fd);
        return;
    }
    // For a listening socket, the acceptor is told first; the socket table then removes the
    // descriptor and closes it.
    if (m_impl->acceptor.IsListener(fd))
        m_impl->acceptor.CloseListener(fd);
    m_impl->sockets.Close(fd);
}

int CCompletionPort::Get(unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize)
{
    if (!m_impl) {
        errno = EBADF;
        return -1;
    }
    return m_impl->Wait(timeoutMs, out, scratch, scratchSize, false);
}

void CCompletionPort::ReaderArrives()
{
    if (m_impl)
        m_impl->gate.Arrives();
}

void CCompletionPort::ReaderLeaves()
{
    if (m_impl)
        m_impl->gate.Leaves();
}

void CCompletionPort::BeginReaderWait()
{
    if (m_impl)
        m_impl->gate.BeginWait();
}

void CCompletionPort::CancelReaderWait()
{
    if (m_impl)
        m_impl->gate.EndWait();
}

int CCompletionPort::GetForReader(unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize)
{
    Impl* m = m_impl.get();
    if (!m) {
        errno = EBADF;
        return -1;
    }
    // The wait is bracketed by the gate here as well, and EndWait runs whatever Wait returns, so
    // the gate stops counting the reader as waiting even when the wait fails.
    m->gate.BeginWait();
    const int rc = m->Wait(timeoutMs, out, scratch, scratchSize, true);
    m->gate.EndWait();
    return rc;
}

void CCompletionPort::WakeReader()
{
    if (m_impl)
        m_impl->gate.WakeReader();
}

void CCompletionPort::ReleaseParked()
{
    if (m_impl)
        m_impl->gate.ReleaseParked();
}

} // namespace kx
