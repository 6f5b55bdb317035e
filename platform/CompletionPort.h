#pragma once

#include <cstdint>
#include <memory>

struct sockaddr_in;

namespace kx {

// The port's part of one outstanding operation. The caller puts it first in its own context, keeps
// it alive until the operation completes, and gets its address back as the completion's context.
struct CPortOverlapped {
    CPortOverlapped* next = nullptr; // queue of sends waiting on one socket
    const char* sendData = nullptr;
    std::uint32_t sendLength = 0;
    std::uint32_t sendDone = 0;
};

// One dequeued packet.
struct CCompletion {
    int error = 0; // 0 when the operation succeeded, else its errno
    std::uint32_t bytes = 0; // bytes moved (0 on a receive: the peer closed)
    std::uintptr_t key = 0; // key of the socket; 0 for accepts and for posted packets with key 0
    void* context = nullptr; // the operation's CPortOverlapped, or a posted packet's context
    const char* data = nullptr; // receives: where the bytes are (valid until this thread's next Get)
    std::uint32_t armId = 0; // arming id of the socket the operation ran on; 0 for posted packets
    int socket = -1; // accepts: the connection's socket, already registered with the accept's key
};

// A completion port over epoll and an eventfd. The listening socket is registered in one-shot mode,
// a connection's socket edge-triggered from its first wait until it is closed; a thread in Get that
// finds no queued completion waits in epoll_wait, performs the ready non-blocking accept4/recv/send
// and returns the result as a completion. Posted packets and completions that
// are not returned at once go through a locked queue woken by the eventfd. Each completion goes to
// exactly one Get. Every event carries the arming id of its socket's association, so an event for a
// socket that has been closed (and whose number the kernel may already have handed out again) is
// dropped, so a close needs no removal from epoll; every system call on a registered socket runs under that socket's
// lock, so CloseSocket never closes a descriptor another thread is still using. Results are bool/int with errno set on
// failure. Thread contract: Create and Destroy on the owner thread while no thread is in Get; everything else any
// thread.
class CCompletionPort {
public:
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;

    CCompletionPort();
    ~CCompletionPort();
    CCompletionPort(const CCompletionPort&) = delete;
    CCompletionPort& operator=(const CCompletionPort&) = delete;

    // Epoll instance, eventfd, a queue of `queueCapacity` packets (plus one per socket slot, for the
    // readiness queued between the threads) and one socket slot per possible descriptor number (the
    // soft RLIMIT_NOFILE, at most 65536).
    // At least `acceptCapacity` accepts can wait at once, however low the descriptor limit.
    bool Create(std::uint32_t queueCapacity = 1u << 16, std::uint32_t acceptCapacity = 0);
    // Closes the port; sockets still registered stay open (the caller closes them).
    void Destroy();
    bool IsOpen() const;

    // Registers a socket with `key` and makes it non-blocking. `armId` (non-zero: the caller's own,
    // unique per arming of a descriptor number; 0: the port makes one) tags every completion of the
    // socket. Re-associating an open socket changes its key (and its id when one is given).
    bool Associate(int fd, std::uintptr_t key, std::uint32_t armId = 0);
    // Queues an accept in the FIFO of accepts waiting on `listenFd` (one listening socket per port;
    // it must have been associated). The oldest waiting accept gets the next connection: its socket
    // (non-blocking) is registered with `key` and `armId` (non-zero, unique per arming), the peer
    // address goes to `peer`, and the completion arrives with key 0, context `context` and the new
    // socket in CCompletion::socket. An accept is withdrawn only by closing the listening socket.
    // When the system has no descriptor for a connection (EMFILE, ENFILE, ENOBUFS, ENOMEM), the
    // oldest accept completes with that error once per episode; the connection stays in the backlog
    // and is accepted again after 10 ms, then after doubling pauses of up to 1 s, until it succeeds.
    bool StartAccept(
        int listenFd, std::uintptr_t key, std::uint32_t armId, CPortOverlapped* context, sockaddr_in* peer);
    // One receive on a registered socket. It completes when data, end of stream or an error is ready;
    // the bytes land in the Get caller's scratch buffer when it gave one (up to its size), else in
    // `buffer`. EBUSY when a receive is already outstanding. `tryNow`: data is probably there already
    // (a fresh connection, a receive that filled the buffer), so the receive is tried by the next Get
    // before epoll is asked. `ownBuffer`: this receive takes at most `length` bytes into `buffer`, never
    // into a scratch buffer.
    bool StartRecv(int fd, CPortOverlapped* context, char* buffer, std::uint32_t length, bool tryNow = false,
        bool ownBuffer = false);
    // Sends `length` bytes; sends on one socket go out in order. False (errno) when the send fails at
    // once: no completion follows then.
    bool StartSend(int fd, CPortOverlapped* context, const char* data, std::uint32_t length);
    // A packet of our own. False with ENOBUFS when the queue is full.
    bool Post(std::uint32_t bytes, std::uintptr_t key, void* context);
    // What a thread takes in one batch beyond the first (epoll events, accepts) is shared with idle
    // threads; what its own operations queue (a receive to try at once) it keeps for its next Get,
    // without a wake-up. Before it does something slow instead (writing a trace line, or the reader
    // going back to its caller), it calls this so that a waiting thread takes that work meanwhile.
    void ShareQueued();
    // Removes the socket from the port and closes it: an outstanding receive or accept is dropped
    // without a completion, queued sends complete with ECANCELED. Every close of an associated
    // socket must go through here. Closes `fd` even when the port does not know it.
    void CloseSocket(int fd);

    // Next completion: 1 (see out.error), 0 when `timeoutMs` passed (kInfinite: never), -1 when the
    // wait failed (errno). A receive lands in `scratch` when one is given. While the reader waits
    // in the port (GetForReader), other callers wait on the side, so that the reader is served first.
    int Get(unsigned timeoutMs, CCompletion& out, char* scratch = nullptr, std::uint32_t scratchSize = 0);

    // The one reader of the port's user (a thread that also has a list of its own to look at)
    // announces when it enters and leaves its own call; while it is inside, or away for less than a
    // millisecond, other threads leave the port's events to it.
    void ReaderArrives();
    void ReaderLeaves();
    // While inside:
    // BeginReaderWait, then the reader looks at its list, then GetForReader (or CancelReaderWait when
    // the list had something). From BeginReaderWait on, WakeReader makes GetForReader return 2, so a
    // list entry added after the look is never slept through. GetForReader returns like Get, or 2.
    // Reader thread only.
    void BeginReaderWait();
    void CancelReaderWait();
    int GetForReader(unsigned timeoutMs, CCompletion& out, char* scratch, std::uint32_t scratchSize);
    // Any thread: the reader, if it waits in the port, returns from GetForReader. Costs nothing
    // otherwise.
    void WakeReader();
    // Any thread, at the end: threads waiting on the side go back to waiting in the port and
    // nobody waits on the side any more (so that packets posted to stop them reach them).
    void ReleaseParked();

    // Number of descriptor numbers the port can register (numbers 0 .. capacity - 1).
    int SlotCapacity() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kx
