/*
 * Tracks each socket descriptor in a slot with its arming id, key, one pending receive and a FIFO
 * of pending sends, each slot under its own lock, and drives them from edge-triggered epoll
 * events. StartRecv and StartSend record an operation and either queue a readiness or try at once,
 * arming epoll only for what still waits. HandleReady drops events whose arming id no longer
 * matches the slot, then receives, pumps sends and rearms, failing all pending work when epoll
 * refuses. Deliver hands the first completion of an event to the caller and queues the rest; Close
 * cancels queued sends and resets the slot.
 */
#include "platform/PortSockets.h"

#include "platform/CompletionPort.h"
#include "platform/PortPacket.h"
#include "platform/PortQueue.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kx::port {

CPortSockets::CPortSockets(CPortQueue& queue)
    : m_queue(queue)
{
}

CPortSockets::~CPortSockets() = default;

void CPortSockets::Create(int slotCount, int epollFd)
{
    m_slots = std::make_unique<Slot[]>(static_cast<std::size_t>(slotCount));
    m_slotCount = slotCount;
    m_epollFd = epollFd;
}

std::uint32_t CPortSockets::NextArmId()
{
    std::uint32_t id;
    do {
        // An id of 0 marks an unused slot (StartRecv, HandleReady and Close test for it), so 0 is
        // skipped when the counter wraps: after 0xFFFFFFFF the next id is 1.
        id = m_armIdCounter.fetch_add(1) + 1;
    } while (id == 0);
    return id;
}

bool CPortSockets::Associate(int fd, std::uintptr_t key, std::uint32_t armId)
{
    Slot* s = SlotOf(fd);
    if (!s) {
        errno = EMFILE;
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    // The send and recv loops stop on EAGAIN, which needs a non-blocking socket.
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    std::lock_guard guard(s->lock);
    // A given armId wins; 0 keeps the slot's id or draws a new one for a fresh slot.
    if (armId != 0)
        s->armId = armId;
    else if (s->armId == 0)
        s->armId = NextArmId();
    s->key = key;
    return true;
}

std::uint32_t CPortSockets::ArmIdOf(int fd)
{
    Slot* s = SlotOf(fd);
    if (!s)
        return 0;
    std::lock_guard guard(s->lock);
    return s->armId;
}

bool CPortSockets::RegisterAccepted(int fd, std::uintptr_t key, std::uint32_t armId)
{
    Slot* s = SlotOf(fd);
    if (!s)
        return false;
    std::lock_guard guard(s->lock);
    // Clears what an earlier socket under this descriptor number left in the slot.
    static_cast<SlotState&>(*s) = SlotState {};
    s->armId = armId;
    s->key = key;
    return true;
}

bool CPortSockets::StartRecv(
    int fd, CPortOverlapped* context, char* buffer, std::uint32_t length, bool tryNow, bool ownBuffer)
{
    Slot* s = SlotOf(fd);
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
    // readable means input came with no receive waiting, or the last Receive may have left data,
    // so no edge would announce it.
    if (tryNow || s->readable) {
        // Acted on like a readiness; epoll is only asked when the receive finds nothing yet.
        m_queue.PushInternal(Packet {0, EPOLLIN, EventData(fd, s->armId), kReadyMarker, 0});
        return true;
    }
    // The edge-triggered registration stays, so epoll is touched only when EPOLLIN is not in it
    // yet.
    if ((s->armed & EPOLLIN) == 0 && !Arm(fd, *s)) {
        const int error = errno;
        // Undone so the slot holds no receive that nothing would complete.
        s->recvContext = nullptr;
        errno = error;
        return false;
    }
    return true;
}

bool CPortSockets::StartSend(int fd, CPortOverlapped* context, const char* data, std::uint32_t length)
{
    Slot* s = SlotOf(fd);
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
    // Only the head writes directly; a later send queued behind it would otherwise overtake its
    // unsent bytes.
    if (!s->sendHead) {
        // Nothing queued before it: try at once, as most sends fit the socket buffer.
        while (context->sendDone < length) {
            const ssize_t n = send(fd, data + context->sendDone, length - context->sendDone, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                // A hard error is reported through the result and errno; no completion is queued.
                return false;
            }
            context->sendDone += static_cast<std::uint32_t>(n);
        }
        if (context->sendDone == length) {
            // Length 100: sends of 60 and 40 complete here with 100 bytes; 60 followed by EAGAIN
            // makes the context the head and arms EPOLLOUT.
            m_queue.PushInternal(Packet {0, length, s->key, context, s->armId});
            return true;
        }
        s->sendHead = s->sendTail = context;
    } else {
        s->sendTail->next = context;
        s->sendTail = context;
    }
    if ((s->armed & EPOLLOUT) == 0 && !Arm(fd, *s)) {
        const int error = errno;
        // Unlink it again: the caller learns of the failure from the result, not a completion.
        CPortOverlapped** link = &s->sendHead;
        CPortOverlapped* prev = nullptr;
        // The failed context is the tail; prev becomes the tail, or null when it was the only
        // entry, which also empties sendHead.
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

void CPortSockets::Close(int fd)
{
    Slot* s = SlotOf(fd);
    if (!s) {
        if (fd >= 0)
            close(fd);
        return;
    }
    std::lock_guard guard(s->lock);
    // With armId 0 the slot is unused and only the descriptor is closed.
    if (s->armId != 0) {
        // No EPOLL_CTL_DEL: the close ends the registration with the socket's last reference, and
        // events of a socket still held elsewhere (a duplicate) carry an arming id that no longer
        // matches its slot, so they are dropped.
        s->recvContext = nullptr;
        while (CPortOverlapped* op = s->sendHead) {
            s->sendHead = op->next;
            op->next = nullptr;
            // Each queued send completes with ECANCELED and the bytes sent so far; the pending
            // receive gets no completion.
            m_queue.PushInternal(Packet {ECANCELED, op->sendDone, s->key, op, s->armId});
        }
        static_cast<SlotState&>(*s) = SlotState {};
    }
    // Closed under the slot's lock: no other thread can be inside a call on this number now.
    close(fd);
}

bool CPortSockets::Arm(int fd, Slot& s)
{
    // Interests only grow: starting from armed, nothing is removed, and a call that adds nothing
    // returns early with no system call.
    std::uint32_t wanted = s.armed;
    if (s.recvContext)
        wanted |= EPOLLIN;
    if (s.sendHead)
        wanted |= EPOLLOUT;
    if (wanted == s.armed)
        return true;
    // EPOLLIN is always included so that input arriving with no receive waiting still marks the
    // slot readable.
    wanted |= EPOLLIN;
    epoll_event ev {};
    ev.events = wanted | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = EventData(fd, s.armId);
    int rc;
    // Each op falls back to the other when the kernel's view differs: ENOENT leads to ADD, EEXIST
    // to MOD.
    if (s.inEpoll) {
        rc = epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &ev);
        if (rc != 0 && errno == ENOENT)
            rc = epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    } else {
        rc = epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == EEXIST)
            rc = epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &ev);
    }
    if (rc != 0)
        return false;
    s.inEpoll = true;
    s.armed = wanted;
    return true;
}

void CPortSockets::Deliver(const Packet& packet, CCompletion* out, bool& produced)
{
    // Only the first completion of an event goes to the caller's out; later ones are queued.
    if (out && !produced) {
        *out = CCompletion {packet.error, packet.bytes, packet.key, packet.context, nullptr, packet.armId, -1};
        produced = true;
    } else {
        m_queue.PushInternal(packet);
    }
}

void CPortSockets::PumpSends(int fd, Slot& s, CCompletion* out, bool& produced)
{
    while (CPortOverlapped* op = s.sendHead) {
        int error = 0;
        if (op->sendDone < op->sendLength) {
            const ssize_t n = send(fd, op->sendData + op->sendDone, op->sendLength - op->sendDone, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // The op stays at the head; the next EPOLLOUT edge resumes it.
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                // A hard error completes this op with errno and its partial count, and the loop
                // moves on to the next op.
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

void CPortSockets::FailPending(Slot& s, int error, CCompletion* out, bool& produced)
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

bool CPortSockets::Receive(int fd, Slot& s, CCompletion& out, char* scratch, std::uint32_t scratchSize)
{
    // Scratch is used unless the receive brought its own buffer; the completion carries whichever
    // buffer was filled.
    const bool useScratch = scratch && scratchSize && !s.recvOwnBuffer;
    char* buffer = useScratch ? scratch : s.recvBuffer;
    const std::uint32_t length = useScratch ? scratchSize : s.recvLength;
    ssize_t n;
    do {
        n = recv(fd, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    const bool wouldBlock = error == EAGAIN || error == EWOULDBLOCK;
    bool produced = false;
    if (!wouldBlock) {
        out = CCompletion {error, n < 0 ? 0u : static_cast<std::uint32_t>(n), s.key, s.recvContext,
            n < 0 ? nullptr : buffer, s.armId, -1};
        s.recvContext = nullptr;
        produced = true;
    }
    // No edge comes for what is already there: a full buffer may have left bytes behind, and end of
    // stream or an error stays. A shorter read drained the socket; later bytes bring an edge.
    s.readable = s.peerDone || (n < 0 ? !wouldBlock : n == 0 || static_cast<std::uint32_t>(n) == length);
    return produced;
}

bool CPortSockets::HandleReady(
    int fd, std::uint32_t armId, std::uint32_t events, CCompletion& out, char* scratch, std::uint32_t scratchSize)
{
    Slot* s = SlotOf(fd);
    if (!s)
        return false;
    std::lock_guard guard(s->lock);
    if (s->armId == 0 || s->armId != armId)
        return false; // the socket of this event has been closed since
    bool produced = false;
    // The peer's end of stream may have come with the last bytes, before the recv that takes them: no
    // further edge follows it, so it is remembered.
    if (events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP))
        s->peerDone = true;
    constexpr std::uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP;
    // Remembered for a later StartRecv, which then queues a readiness instead of waiting for an
    // edge that will not come.
    if (!s->recvContext && (events & kInputEvents))
        s->readable = true;
    if (s->recvContext && (events & kInputEvents))
        produced = Receive(fd, *s, out, scratch, scratchSize);
    if (s->sendHead && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        PumpSends(fd, *s, &out, produced);
    // Arm adds the interests that pending work now needs; if epoll refuses, everything pending
    // fails with that errno, the first completion going into out.
    if (!Arm(fd, *s))
        FailPending(*s, errno, &out, produced);
    return produced;
}

} // namespace kx::port
