#include "platform/CompletionPort.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace kx {

namespace {

constexpr std::uint64_t kWakeTag = ~std::uint64_t {0};
constexpr std::uint64_t kRetryTag = ~std::uint64_t {0} - 1; // the accept retry timer
constexpr std::uint64_t kReaderTag = ~std::uint64_t {0} - 2; // the reader's own wake-up
// Pause before accepting again after the system refused a descriptor, doubling while it refuses.
constexpr unsigned kFirstAcceptRetryMs = 10;
constexpr unsigned kLastAcceptRetryMs = 1000;
constexpr int kMaxSlots = 65536;
constexpr int kEventBatch = 32; // epoll events taken per wait; the rest queue for the same thread
constexpr int kAcceptBatch = 8; // connections accepted per readiness of the listening socket
// Context of a queued packet that is a readiness to act on, not a completion.
void* const kReadyMarker = reinterpret_cast<void*>(~std::uintptr_t {0});

// The port whose Get this thread last called: a thread that comes back to Get anyway needs no
// wake-up for work it queues for itself.
thread_local const void* t_getterOf = nullptr;

// Threads other than the reader stay out of epoll while the reader is at work or away for less than
// this: it takes what comes meanwhile itself when it comes back, without a thread switch.
constexpr int kReaderAwayMs = 1;
// How long a thread waits on the side before it looks again, while the reader waits in the port.
constexpr int kParkMs = 50;

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeoutMs)
{
    timespec t {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &t, nullptr, 0);
}

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void FutexWake(std::atomic<std::uint32_t>& word, int count)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

std::uint64_t EventData(int fd, std::uint32_t armId)
{
    return (std::uint64_t {armId} << 32) | static_cast<std::uint32_t>(fd);
}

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

struct CCompletionPort::Impl {
    // Everything of a slot is guarded by its lock.
    // A connection's socket stays in epoll, edge-triggered, from its first wait to its close: a receive
    // or send that has to wait costs no epoll_ctl, and an edge that comes while nothing is outstanding
    // is kept in `readable` for the next receive.
    struct SlotState {
        std::uint32_t armId = 0; // 0 = not registered
        std::uint32_t armed = 0; // events registered in epoll
        bool inEpoll = false;
        bool readable = false; // an input edge came while no receive was outstanding
        bool peerDone = false; // end of stream or an error is pending: every receive completes at once
        std::uintptr_t key = 0;
        CPortOverlapped* recvContext = nullptr;
        char* recvBuffer = nullptr;
        std::uint32_t recvLength = 0;
        bool recvOwnBuffer = false; // the receive lands in recvBuffer even when a scratch is given
        CPortOverlapped* sendHead = nullptr;
        CPortOverlapped* sendTail = nullptr;
    };
    struct Slot : SlotState {
        std::mutex lock;
    };

    struct Packet {
        int error;
        std::uint32_t bytes;
        std::uintptr_t key;
        void* context;
        std::uint32_t armId;
        int socket = -1; // accepts: the connection's socket
    };

    struct AcceptEntry {
        std::uintptr_t key; // of the socket the connection will get
        std::uint32_t armId;
        CPortOverlapped* context;
        sockaddr_in* peer;
    };

    int epollFd = -1;
    int wakeFd = -1;
    std::unique_ptr<Slot[]> slots;
    int slotCount = 0;
    std::atomic<std::uint32_t> armIdCounter {0};

    std::mutex queueLock;
    std::vector<Packet> queue; // ring; guarded by queueLock
    std::size_t postLimit = 0; // packets Post may fill; the rest is kept for the port's own
    std::size_t queueHead = 0; // guarded by queueLock
    std::size_t queueCount = 0; // guarded by queueLock
    bool wakePending = false; // guarded by queueLock: a wake-up is written or about to be
    std::atomic<std::size_t> queuedHint {0};

    std::mutex acceptLock;
    std::atomic<int> listenFd {-1}; // written under acceptLock
    std::uint32_t listenArmId = 0; // guarded by acceptLock
    // The listener stays in epoll, edge-triggered: an edge comes for each new client. Clients left in
    // the backlog when the accepts ran out (or a batch ended) bring no edge, so an accept attempt is
    // queued as a readiness when accepts are there again.
    bool backlogMaybe = false; // guarded by acceptLock: clients may wait with no edge to come
    bool listenInEpoll = false; // guarded by acceptLock
    std::vector<AcceptEntry> acceptRing; // guarded by acceptLock
    std::size_t acceptHead = 0; // guarded by acceptLock
    std::size_t acceptCount = 0; // guarded by acceptLock
    // Accepts refused for want of descriptors: the listener waits for the retry timer instead of its
    // readiness, which stays on while the connection sits in the backlog.
    int retryFd = -1;
    unsigned acceptRetryMs = 0; // guarded by acceptLock; 0: accepts are not being refused
    bool retryPending = false; // guarded by acceptLock

    // The reader's place in the port. While it waits here, threads that come to wait park on a
    // futex instead of joining epoll: epoll wakes its most recent waiter first, so the reader stays
    // first in line, and the reader's own wake-up (an eventfd in the same epoll set) reaches it.
    // While it is at work, or away in its caller for less than kReaderAwayMs, they park as well, and
    // one of them (the sentinel) looks again after kReaderAwayMs, so that work is never left longer
    // when the reader stays away.
    int readerFd = -1;
    std::atomic<bool> readerKnown {false}; // a reader uses the port: others may park
    std::atomic<bool> readerInside {false}; // the reader is inside its own call
    std::atomic<std::int64_t> readerLeftMs {0}; // when it last left its call
    std::atomic<bool> sentinel {false}; // a parked thread looks again after kReaderAwayMs
    std::atomic<bool> readerWaiting {false};
    std::atomic<bool> readerWakeWritten {false}; // readerFd holds an unread wake-up
    std::atomic<std::uint32_t> parkSeq {0}; // futex word of parked threads; changes unpark them
    std::atomic<int> parked {0};
    std::atomic<int> epollWaiters {0}; // threads inside epoll_wait now (the reader included)
    std::atomic<bool> closing {false}; // nobody parks any more

    std::uint32_t NextArmId()
    {
        std::uint32_t id;
        do {
            id = armIdCounter.fetch_add(1) + 1;
        } while (id == 0);
        return id;
    }

    Slot* SlotOf(int fd) { return fd >= 0 && fd < slotCount ? &slots[fd] : nullptr; }

    // False with ENOBUFS when the ring is full. `wakeUp` false: the calling thread takes the packet
    // itself on its next Get, so no other thread is woken for it.
    bool Push(const Packet& packet, bool wakeUp = true, std::size_t limit = SIZE_MAX)
    {
        bool wake = false;
        {
            std::lock_guard guard(queueLock);
            if (queueCount == queue.size() || queueCount >= limit) {
                errno = ENOBUFS;
                return false;
            }
            queue[(queueHead + queueCount) % queue.size()] = packet;
            ++queueCount;
            queuedHint.fetch_add(1, std::memory_order_release);
            if (wakeUp && !wakePending) {
                wakePending = true;
                wake = true;
            }
        }
        if (wake)
            WriteWake();
        return true;
    }

    // The wake-up reaches a thread in epoll; with none there, a parked thread is started instead.
    void WriteWake()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
        if (epollWaiters.load() == 0 && parked.load() > 0)
            Unpark(1);
    }

    void Unpark(int count)
    {
        parkSeq.fetch_add(1);
        FutexWake(parkSeq, count);
    }

    // Work queued beyond what this thread takes now goes to a thread idle in epoll, if there is one.
    // Threads parked for the reader are not started for it: the reader takes it without a switch.
    void ShareWork()
    {
        if (epollWaiters.load() == 0)
            return; // nobody idle: whoever comes back to Get first takes it
        bool wake = false;
        {
            std::lock_guard guard(queueLock);
            if (queueCount > 0 && !wakePending) {
                wakePending = true;
                wake = true;
            }
        }
        if (wake)
            WriteWake();
    }

    // How long a thread that is not the reader parks instead of waiting in epoll now; 0: it may not.
    int ParkMs(bool& asSentinel)
    {
        asSentinel = false;
        if (!readerKnown.load() || closing.load())
            return 0;
        if (readerWaiting.load())
            return kParkMs;
        int ms = kReaderAwayMs;
        if (!readerInside.load()) {
            const std::int64_t away = NowMs() - readerLeftMs.load();
            if (away >= kReaderAwayMs)
                return 0; // the reader stays away: work must not wait for it
            ms = static_cast<int>(kReaderAwayMs - away);
        }
        if (sentinel.exchange(true))
            return kParkMs;
        asSentinel = true;
        return ms;
    }

    // Parks for up to `ms`, unless work is queued or the port is closing.
    void Park(int ms, bool asSentinel)
    {
        const std::uint32_t seq = parkSeq.load();
        parked.fetch_add(1);
        if (!closing.load() && queuedHint.load() == 0)
            FutexWait(parkSeq, seq, ms);
        parked.fetch_sub(1);
        if (asSentinel)
            sentinel.store(false);
    }

    // The reader leaves the port; queued work it leaves behind goes to a parked thread.
    void EndReaderWait()
    {
        readerWaiting.store(false);
        if (parked.load() > 0 && queuedHint.load() > 0)
            Unpark(1);
    }

    // readerFd's event: the reader takes it; another thread leaves it to the reader, or drops it
    // when the reader is not waiting (it looks at its list before it waits again).
    bool HandleReaderWake(bool reader)
    {
        if (reader || !readerWaiting.load()) {
            readerWakeWritten.store(false);
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = read(readerFd, &value, sizeof value);
        }
        epoll_event ev {};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = kReaderTag;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, readerFd, &ev);
        return reader;
    }

    // Completions of the port's own making have room by construction (the queue is sized for every
    // operation the caller can have outstanding); running out is a broken invariant.
    void PushInternal(const Packet& packet)
    {
        if (!Push(packet, t_getterOf != this)) {
            std::fputs("CompletionPort: completion queue overflow\n", stderr);
            std::abort();
        }
    }

    bool Pop(Packet& out)
    {
        std::lock_guard guard(queueLock);
        return PopLocked(out);
    }

    bool PopLocked(Packet& out)
    {
        if (queueCount == 0)
            return false;
        out = queue[queueHead];
        queueHead = (queueHead + 1) % queue.size();
        --queueCount;
        queuedHint.fetch_sub(1, std::memory_order_release);
        return true;
    }

    bool HandleWake(Packet& out)
    {
        bool got;
        {
            std::lock_guard guard(queueLock);
            got = PopLocked(out);
            // The counter is cleared only together with the flag, under the lock, so a packet
            // pushed later always writes a fresh wake-up.
            if (queueCount == 0 && wakePending) {
                wakePending = false;
                std::uint64_t value;
                [[maybe_unused]] ssize_t n = read(wakeFd, &value, sizeof value);
            }
        }
        RearmWake();
        return got;
    }

    // The wake-up is one-shot: whoever took it from epoll arms it again, so that a written and
    // unread counter reports once more to the next waiting thread.
    void RearmWake()
    {
        epoll_event ev {};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = kWakeTag;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, wakeFd, &ev);
    }

    // slot.lock held. Registers the events the outstanding operations wait for (input always, output
    // from the first send that has to wait); false with errno when epoll refuses.
    bool Arm(int fd, Slot& s)
    {
        std::uint32_t wanted = s.armed;
        if (s.recvContext)
            wanted |= EPOLLIN;
        if (s.sendHead)
            wanted |= EPOLLOUT;
        if (wanted == s.armed)
            return true;
        wanted |= EPOLLIN;
        epoll_event ev {};
        ev.events = wanted | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = EventData(fd, s.armId);
        int rc;
        if (s.inEpoll) {
            rc = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
            if (rc != 0 && errno == ENOENT)
                rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
        } else {
            rc = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
            if (rc != 0 && errno == EEXIST)
                rc = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
        }
        if (rc != 0)
            return false;
        s.inEpoll = true;
        s.armed = wanted;
        return true;
    }

    // slot.lock held. Hands `packet` to the caller of Get when it has none yet, else queues it.
    void Deliver(const Packet& packet, CCompletion* out, bool& produced)
    {
        if (out && !produced) {
            *out = CCompletion {packet.error, packet.bytes, packet.key, packet.context, nullptr, packet.armId, -1};
            produced = true;
        } else {
            PushInternal(packet);
        }
    }

    // slot.lock held. Sends as much of the queue as the socket takes.
    void PumpSends(int fd, Slot& s, CCompletion* out, bool& produced)
    {
        while (CPortOverlapped* op = s.sendHead) {
            int error = 0;
            if (op->sendDone < op->sendLength) {
                const ssize_t n = send(fd, op->sendData + op->sendDone, op->sendLength - op->sendDone, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        return;
                    error = errno;
                } else {
                    op->sendDone += static_cast<std::uint32_t>(n);
                    if (op->sendDone < op->sendLength)
                        continue;
                }
            }
            s.sendHead = op->next;
            if (!s.sendHead)
                s.sendTail = nullptr;
            op->next = nullptr;
            Deliver(Packet {error, op->sendDone, s.key, op, s.armId}, out, produced);
        }
    }

    // slot.lock held. Every outstanding operation of the slot fails with `error` (epoll refused to
    // watch it, so it would never complete otherwise).
    void FailPending(Slot& s, int error, CCompletion* out, bool& produced)
    {
        if (CPortOverlapped* ctx = s.recvContext) {
            s.recvContext = nullptr;
            Deliver(Packet {error, 0, s.key, ctx, s.armId}, out, produced);
        }
        while (CPortOverlapped* op = s.sendHead) {
            s.sendHead = op->next;
            op->next = nullptr;
            Deliver(Packet {error, op->sendDone, s.key, op, s.armId}, out, produced);
        }
        s.sendTail = nullptr;
    }

    bool HandleSocket(
        int fd, std::uint32_t armId, std::uint32_t events, CCompletion& out, char* scratch, std::uint32_t scratchSize)
    {
        Slot* s = SlotOf(fd);
        if (!s)
            return false;
        std::lock_guard guard(s->lock);
        if (s->armId == 0 || s->armId != armId)
            return false; // the socket of this event has been closed since
        bool produced = false;
        // The peer's end of stream may have come with the last bytes, before the recv that takes them:
        // no further edge follows it, so it is remembered.
        if (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP))
            s->peerDone = true;
        constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
        if (!s->recvContext && (events & kInputEvents))
            s->readable = true;
        if (s->recvContext && (events & kInputEvents)) {
            const bool useScratch = scratch && scratchSize && !s->recvOwnBuffer;
            char* buffer = useScratch ? scratch : s->recvBuffer;
            const std::uint32_t length = useScratch ? scratchSize : s->recvLength;
            ssize_t n;
            do {
                n = recv(fd, buffer, length, 0);
            } while (n < 0 && errno == EINTR);
            const int error = n < 0 ? errno : 0;
            const bool wouldBlock = error == EAGAIN || error == EWOULDBLOCK;
            if (!wouldBlock) {
                out = CCompletion {error, n < 0 ? 0u : static_cast<std::uint32_t>(n), s->key, s->recvContext,
                    n < 0 ? nullptr : buffer, s->armId, -1};
                s->recvContext = nullptr;
                produced = true;
            }
            // No edge comes for what is already there: a full buffer may have left bytes behind, and end
            // of stream or an error stays. A shorter read drained the socket; later bytes bring an edge.
            s->readable = s->peerDone || (n < 0 ? !wouldBlock : n == 0 || static_cast<std::uint32_t>(n) == length);
        }
        if (s->sendHead && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
            PumpSends(fd, *s, &out, produced);
        if (!Arm(fd, *s))
            FailPending(*s, errno, &out, produced);
        return produced;
    }

    // acceptLock held. Registers the listener once; clients that may already wait get an attempt.
    bool ArmListener()
    {
        if (!listenInEpoll) {
            epoll_event ev {};
            ev.events = EPOLLIN | EPOLLET;
            ev.data.u64 = EventData(listenFd.load(), listenArmId);
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd.load(), &ev) != 0)
                return false;
            listenInEpoll = true;
            backlogMaybe = true;
        }
        if (backlogMaybe && acceptCount > 0 && !retryPending)
            QueueAcceptAttempt();
        return true;
    }

    // acceptLock held. An accept attempt as a readiness of the listener, for the next Get.
    void QueueAcceptAttempt()
    {
        backlogMaybe = false; // until the attempt finds out
        PushInternal(Packet {0, EPOLLIN, EventData(listenFd.load(), listenArmId), kReadyMarker, 0});
    }

    // acceptLock held. The listener is left alone for `ms`, then armed again by the retry timer.
    void RetryAcceptAfter(unsigned ms)
    {
        itimerspec when {};
        when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
        when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        epoll_event ev {};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = kRetryTag;
        if (timerfd_settime(retryFd, 0, &when, nullptr) != 0 || epoll_ctl(epollFd, EPOLL_CTL_MOD, retryFd, &ev) != 0) {
            QueueAcceptAttempt(); // no timer: better to try again at once than never
            return;
        }
        retryPending = true;
    }

    // The retry timer fired: accepts may be tried again.
    void HandleRetry()
    {
        std::uint64_t expirations;
        [[maybe_unused]] ssize_t n = read(retryFd, &expirations, sizeof expirations);
        std::lock_guard guard(acceptLock);
        retryPending = false;
        if (listenFd.load() >= 0 && acceptCount > 0)
            QueueAcceptAttempt();
        else
            backlogMaybe = true;
    }

    // Accepts one connection for the oldest waiting entry; its socket is registered at once with the
    // entry's key and arming id, so that its first receive can be started as soon as it is reported.
    // When the system refuses a descriptor, the first refusal of an episode completes the oldest
    // entry with its error; then the connection stays in the backlog and the other entries wait,
    // while the accept is retried after 10 ms, doubling up to 1 s, until one succeeds.
    bool HandleAccept(std::uint32_t armId, CCompletion& out)
    {
        std::lock_guard guard(acceptLock);
        const int lfd = listenFd.load();
        if (lfd < 0 || armId != listenArmId)
            return false;
        if (retryPending)
            return false; // refused for want of descriptors: the retry timer tries again
        backlogMaybe = true; // until an accept finds the backlog empty
        bool produced = false;
        // Under load several clients wait in the backlog: taking a few per readiness saves a re-arm
        // and a wake-up each; the extra completions queue for this thread.
        int taken = 0;
        while (acceptCount > 0 && taken < kAcceptBatch) {
            const AcceptEntry e = acceptRing[acceptHead];
            sockaddr_in peer {};
            socklen_t peerLength = sizeof peer;
            const int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
            Packet done {};
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    acceptRetryMs = 0; // nobody waits any more
                    backlogMaybe = false;
                    break;
                }
                if (IsTransientAcceptError(error))
                    continue;
                if (IsResourceAcceptError(error)) {
                    const bool episodeStart = acceptRetryMs == 0;
                    acceptRetryMs
                        = episodeStart ? kFirstAcceptRetryMs : std::min(2 * acceptRetryMs, kLastAcceptRetryMs);
                    RetryAcceptAfter(acceptRetryMs);
                    if (!episodeStart)
                        break; // reported when the episode began
                }
                done = Packet {error, 0, 0, e.context, e.armId};
            } else if (Slot* s = SlotOf(fd)) {
                std::lock_guard slotGuard(s->lock);
                static_cast<SlotState&>(*s) = SlotState {};
                s->armId = e.armId;
                s->key = e.key;
                if (e.peer)
                    *e.peer = peer;
                done = Packet {0, 0, 0, e.context, e.armId};
            } else {
                close(fd);
                done = Packet {EMFILE, 0, 0, e.context, e.armId};
            }
            if (fd >= 0)
                acceptRetryMs = 0;
            acceptHead = (acceptHead + 1) % acceptRing.size();
            --acceptCount;
            ++taken;
            if (!produced) {
                out = CCompletion {done.error, 0, 0, done.context, nullptr, done.armId, done.error == 0 ? fd : -1};
                produced = true;
            } else {
                PushInternal(Packet {done.error, 0, 0, done.context, done.armId, done.error == 0 ? fd : -1});
            }
            if (retryPending)
                break; // the episode's first refusal, reported above
        }
        // A batch that ended before the backlog did goes on at the next Get.
        if (backlogMaybe && acceptCount > 0 && !retryPending)
            QueueAcceptAttempt();
        if (taken > 1)
            ShareWork();
        return produced;
    }

    // One readiness (from epoll or queued): a completion for `out`, or false when there is nothing
    // to report (a stale event, a receive that found no data yet).
    bool HandleEvent(std::uint64_t data, std::uint32_t events, Packet& popped, CCompletion& out, char* scratch,
        std::uint32_t scratchSize)
    {
        if (data == kWakeTag) {
            if (!HandleWake(popped))
                return false;
            return TakePacket(popped, out, scratch, scratchSize);
        }
        if (data == kRetryTag) {
            HandleRetry();
            return false;
        }
        const int fd = static_cast<int>(data & 0xFFFFFFFFu);
        const auto armId = static_cast<std::uint32_t>(data >> 32);
        if (fd == listenFd.load())
            return HandleAccept(armId, out);
        return HandleSocket(fd, armId, events, out, scratch, scratchSize);
    }

    // Get's loop; `reader`: the caller is the reader (GetForReader), 2 when its wake-up came.
    int Wait(unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize, bool reader);

    // A packet taken from the queue: a completion, or a readiness to act on.
    bool TakePacket(const Packet& p, CCompletion& out, char* scratch, std::uint32_t scratchSize)
    {
        if (p.context == kReadyMarker) {
            Packet unused;
            return HandleEvent(p.key, p.bytes, unused, out, scratch, scratchSize);
        }
        out = CCompletion {p.error, p.bytes, p.key, p.context, nullptr, p.armId, p.socket};
        return true;
    }
};

CCompletionPort::CCompletionPort() = default;

CCompletionPort::~CCompletionPort()
{
    Destroy();
}

bool CCompletionPort::Create(std::uint32_t queueCapacity, std::uint32_t acceptCapacity)
{
    Destroy();
    if (queueCapacity == 0) {
        errno = EINVAL;
        return false;
    }
    auto impl = std::make_unique<Impl>();
    rlimit limit {};
    int slots = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        slots = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kMaxSlots));
    else
        slots = kMaxSlots;
    impl->slots = std::make_unique<Impl::Slot[]>(static_cast<std::size_t>(slots));
    impl->slotCount = slots;
    impl->queue.resize(static_cast<std::size_t>(queueCapacity) + static_cast<std::size_t>(slots) + 2);
    impl->postLimit = queueCapacity;
    impl->acceptRing.resize(std::max<std::size_t>(static_cast<std::size_t>(slots), acceptCapacity) + 1);

    impl->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (impl->epollFd < 0)
        return false;
    impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wakeFd < 0) {
        const int error = errno;
        close(impl->epollFd);
        errno = error;
        return false;
    }
    impl->retryFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    impl->readerFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event reader {};
    reader.events = EPOLLIN | EPOLLONESHOT;
    reader.data.u64 = kReaderTag;
    epoll_event ev {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kWakeTag;
    epoll_event retry {};
    retry.events = EPOLLIN | EPOLLONESHOT;
    retry.data.u64 = kRetryTag;
    if (impl->retryFd < 0 || impl->readerFd < 0 || epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->wakeFd, &ev) != 0
        || epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->retryFd, &retry) != 0
        || epoll_ctl(impl->epollFd, EPOLL_CTL_ADD, impl->readerFd, &reader) != 0) {
        const int error = errno;
        if (impl->retryFd >= 0)
            close(impl->retryFd);
        if (impl->readerFd >= 0)
            close(impl->readerFd);
        close(impl->wakeFd);
        close(impl->epollFd);
        errno = error;
        return false;
    }
    m_impl = std::move(impl);
    return true;
}

void CCompletionPort::Destroy()
{
    if (!m_impl)
        return;
    close(m_impl->retryFd);
    close(m_impl->readerFd);
    close(m_impl->wakeFd);
    close(m_impl->epollFd);
    m_impl.reset();
}

bool CCompletionPort::IsOpen() const
{
    return m_impl != nullptr;
}

int CCompletionPort::SlotCapacity() const
{
    return m_impl ? m_impl->slotCount : 0;
}

bool CCompletionPort::Associate(int fd, std::uintptr_t key, std::uint32_t armId)
{
    Impl::Slot* s = m_impl ? m_impl->SlotOf(fd) : nullptr;
    if (!s) {
        errno = m_impl ? EMFILE : EBADF;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    std::lock_guard guard(s->lock);
    if (armId != 0)
        s->armId = armId;
    else if (s->armId == 0)
        s->armId = m_impl->NextArmId();
    s->key = key;
    return true;
}

bool CCompletionPort::StartAccept(
    int listenFd, std::uintptr_t key, std::uint32_t armId, CPortOverlapped* context, sockaddr_in* peer)
{
    Impl* m = m_impl.get();
    Impl::Slot* listenSlot = m ? m->SlotOf(listenFd) : nullptr;
    if (!listenSlot || armId == 0) {
        errno = m ? EINVAL : EBADF;
        return false;
    }
    std::lock_guard guard(m->acceptLock);
    if (m->listenFd.load() < 0) {
        std::uint32_t listenArmId;
        {
            std::lock_guard slotGuard(listenSlot->lock);
            listenArmId = listenSlot->armId;
        }
        if (listenArmId == 0) {
            errno = EBADF;
            return false;
        }
        m->listenArmId = listenArmId;
        m->listenFd.store(listenFd);
    } else if (m->listenFd.load() != listenFd) {
        errno = EINVAL;
        return false;
    }
    if (m->acceptCount == m->acceptRing.size()) {
        errno = ENOBUFS;
        return false;
    }
    m->acceptRing[(m->acceptHead + m->acceptCount) % m->acceptRing.size()]
        = Impl::AcceptEntry {key, armId, context, peer};
    ++m->acceptCount;
    if (!m->ArmListener()) {
        const int error = errno;
        --m->acceptCount;
        errno = error;
        return false;
    }
    return true;
}

bool CCompletionPort::StartRecv(
    int fd, CPortOverlapped* context, char* buffer, std::uint32_t length, bool tryNow, bool ownBuffer)
{
    Impl::Slot* s = m_impl ? m_impl->SlotOf(fd) : nullptr;
    if (!s) {
        errno = EBADF;
        return false;
    }
    std::lock_guard guard(s->lock);
    if (s->armId == 0) {
        errno = EBADF;
        return false;
    }
    if (s->recvContext) {
        errno = EBUSY;
        return false;
    }
    s->recvContext = context;
    s->recvBuffer = buffer;
    s->recvLength = length;
    s->recvOwnBuffer = ownBuffer;
    if (tryNow || s->readable) {
        // Acted on like a readiness; epoll is only asked when the receive finds nothing yet.
        m_impl->PushInternal(Impl::Packet {0, EPOLLIN, EventData(fd, s->armId), kReadyMarker, 0});
        return true;
    }
    if ((s->armed & EPOLLIN) == 0 && !m_impl->Arm(fd, *s)) {
        const int error = errno;
        s->recvContext = nullptr;
        errno = error;
        return false;
    }
    return true;
}

bool CCompletionPort::StartSend(int fd, CPortOverlapped* context, const char* data, std::uint32_t length)
{
    Impl::Slot* s = m_impl ? m_impl->SlotOf(fd) : nullptr;
    if (!s || !context) {
        errno = s ? EINVAL : EBADF;
        return false;
    }
    std::lock_guard guard(s->lock);
    if (s->armId == 0) {
        errno = EBADF;
        return false;
    }
    context->next = nullptr;
    context->sendData = data;
    context->sendLength = length;
    context->sendDone = 0;
    if (!s->sendHead) {
        // Nothing queued before it: try at once, as most sends fit the socket buffer.
        while (context->sendDone < length) {
            const ssize_t n = send(fd, data + context->sendDone, length - context->sendDone, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                return false;
            }
            context->sendDone += static_cast<std::uint32_t>(n);
        }
        if (context->sendDone == length) {
            m_impl->PushInternal(Impl::Packet {0, length, s->key, context, s->armId});
            return true;
        }
        s->sendHead = s->sendTail = context;
    } else {
        s->sendTail->next = context;
        s->sendTail = context;
    }
    if ((s->armed & EPOLLOUT) == 0 && !m_impl->Arm(fd, *s)) {
        const int error = errno;
        // Unlink it again: the caller learns of the failure from the result, not a completion.
        CPortOverlapped** link = &s->sendHead;
        CPortOverlapped* prev = nullptr;
        while (*link != context) {
            prev = *link;
            link = &(*link)->next;
        }
        *link = nullptr;
        s->sendTail = prev;
        errno = error;
        return false;
    }
    return true;
}

bool CCompletionPort::Post(std::uint32_t bytes, std::uintptr_t key, void* context)
{
    if (!m_impl) {
        errno = EBADF;
        return false;
    }
    return m_impl->Push(Impl::Packet {0, bytes, key, context, 0}, true, m_impl->postLimit);
}

void CCompletionPort::ShareQueued()
{
    Impl* m = m_impl.get();
    if (!m || m->queuedHint.load(std::memory_order_acquire) == 0)
        return;
    bool wake = false;
    {
        std::lock_guard guard(m->queueLock);
        if (m->queueCount > 0 && !m->wakePending) {
            m->wakePending = true;
            wake = true;
        }
    }
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m->wakeFd, &one, sizeof one);
    }
}

void CCompletionPort::CloseSocket(int fd)
{
    Impl* m = m_impl.get();
    if (m && fd >= 0 && m->listenFd.load() == fd) {
        std::lock_guard guard(m->acceptLock);
        if (m->listenFd.load() == fd) {
            if (m->listenInEpoll)
                epoll_ctl(m->epollFd, EPOLL_CTL_DEL, fd, nullptr);
            m->listenFd.store(-1);
            m->listenArmId = 0;
            m->backlogMaybe = false;
            m->listenInEpoll = false;
            m->acceptCount = 0;
            m->acceptRetryMs = 0;
            m->retryPending = false;
            const itimerspec off {};
            timerfd_settime(m->retryFd, 0, &off, nullptr);
        }
    }
    Impl::Slot* s = m ? m->SlotOf(fd) : nullptr;
    if (!s) {
        if (fd >= 0)
            close(fd);
        return;
    }
    std::lock_guard guard(s->lock);
    if (s->armId != 0) {
        // No EPOLL_CTL_DEL: the close ends the registration with the socket's last reference, and
        // events of a socket still held elsewhere (a duplicate) carry an arming id that no longer
        // matches its slot, so they are dropped.
        s->recvContext = nullptr;
        while (CPortOverlapped* op = s->sendHead) {
            s->sendHead = op->next;
            op->next = nullptr;
            m->PushInternal(Impl::Packet {ECANCELED, op->sendDone, s->key, op, s->armId});
        }
        static_cast<Impl::SlotState&>(*s) = Impl::SlotState {};
    }
    // Closed under the slot's lock: no other thread can be inside a call on this number now.
    close(fd);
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
    if (!m_impl)
        return;
    m_impl->readerKnown.store(true);
    m_impl->readerInside.store(true);
}

void CCompletionPort::ReaderLeaves()
{
    if (!m_impl)
        return;
    m_impl->readerLeftMs.store(NowMs());
    m_impl->readerInside.store(false);
}

void CCompletionPort::BeginReaderWait()
{
    if (m_impl)
        m_impl->readerWaiting.store(true);
}

void CCompletionPort::CancelReaderWait()
{
    if (m_impl)
        m_impl->EndReaderWait();
}

int CCompletionPort::GetForReader(unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize)
{
    Impl* m = m_impl.get();
    if (!m) {
        errno = EBADF;
        return -1;
    }
    m->readerWaiting.store(true);
    const int rc = m->Wait(timeoutMs, out, scratch, scratchSize, true);
    m->EndReaderWait();
    return rc;
}

void CCompletionPort::WakeReader()
{
    Impl* m = m_impl.get();
    if (!m || !m->readerWaiting.load() || m->readerWakeWritten.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m->readerFd, &one, sizeof one);
}

void CCompletionPort::ReleaseParked()
{
    if (!m_impl)
        return;
    m_impl->closing.store(true);
    m_impl->Unpark(INT_MAX);
}

int CCompletionPort::Impl::Wait(
    unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize, bool reader)
{
    t_getterOf = this;
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeoutMs == kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    epoll_event events[kEventBatch];
    for (;;) {
        Packet p;
        if (queuedHint.load(std::memory_order_acquire) > 0 && Pop(p)) {
            if (TakePacket(p, out, scratch, scratchSize))
                return 1;
            continue;
        }
        bool asSentinel = false;
        const int parkMs = reader ? 0 : ParkMs(asSentinel);
        if (parkMs > 0) {
            Park(parkMs, asSentinel);
            if (infinite || Clock::now() < deadline)
                continue;
        }
        int wait = -1;
        if (!infinite) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        // Standing in for an absent reader: look again soon, it may be back.
        if (!reader && readerKnown.load() && !closing.load() && (wait < 0 || wait > kReaderAwayMs))
            wait = kReaderAwayMs;
        epollWaiters.fetch_add(1);
        const int n = epoll_wait(epollFd, events, kEventBatch, wait);
        epollWaiters.fetch_sub(1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            if (infinite || Clock::now() < deadline)
                continue;
            if (Pop(p) && TakePacket(p, out, scratch, scratchSize))
                return 1;
            return 0;
        }
        // One-shot events belong to this thread now: the first is handled here, the others are
        // queued and shared with idle threads. The wake-up is never kept: it stands for packets any
        // thread may take, and a thread that leaves before its next Get (as at shutdown) would take
        // it along, so that a thread already waiting never learns of them.
        int first = -1;
        int queued = 0;
        bool woken = false;
        for (int k = 0; k < n; ++k) {
            const std::uint64_t tag = events[k].data.u64;
            if (tag == kReaderTag) {
                woken = HandleReaderWake(reader) || woken;
            } else if (first < 0) {
                first = k;
            } else if (tag == kWakeTag) {
                RearmWake();
            } else {
                PushInternal(Packet {0, events[k].events, tag, kReadyMarker, 0});
                ++queued;
            }
        }
        if (queued > 0)
            ShareWork();
        if (first >= 0 && HandleEvent(events[first].data.u64, events[first].events, p, out, scratch, scratchSize))
            return 1;
        if (woken)
            return 2;
    }
}

} // namespace kx
