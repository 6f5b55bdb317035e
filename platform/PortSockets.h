#pragma once

#include "platform/PortPacket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kx::port {

// The completion port's sockets: one slot per descriptor number with the socket's arming id, key
// and outstanding receive and sends. A connection's socket stays in epoll, edge-triggered, from its
// first wait to its close: a receive or send that has to wait costs no epoll_ctl, and an edge that
// comes while nothing is outstanding is kept in `readable` for the next receive. Every system call
// on a registered socket runs under its slot's lock, so Close never closes a descriptor another
// thread is still using. Results are bool with errno set on failure.
// Thread contract: Create on the port's owner thread before use; everything else any thread.
class CPortSockets {
public:
    explicit CPortSockets(CPortQueue& queue);
    ~CPortSockets();
    CPortSockets(const CPortSockets&) = delete;
    CPortSockets& operator=(const CPortSockets&) = delete;

    void Create(int slotCount, int epollFd);
    int SlotCount() const { return m_slotCount; }
    bool HasSlot(int fd) const { return fd >= 0 && fd < m_slotCount; }

    // CCompletionPort's operations of the same names.
    bool Associate(int fd, std::uintptr_t key, std::uint32_t armId);
    bool StartRecv(int fd, CPortOverlapped* context, char* buffer, std::uint32_t length, bool tryNow, bool ownBuffer);
    bool StartSend(int fd, CPortOverlapped* context, const char* data, std::uint32_t length);
    // The socket's part of CloseSocket: drops its receive, cancels its sends, closes `fd`.
    void Close(int fd);

    // The arming id of a registered socket; 0 when it has none.
    std::uint32_t ArmIdOf(int fd);
    // A fresh slot for an accepted connection's socket with the accept's key and arming id; false
    // when the number has no slot.
    bool RegisterAccepted(int fd, std::uintptr_t key, std::uint32_t armId);
    // One readiness of a socket: a completion for `out`, or false when there is nothing to report
    // (a stale event, a receive that found no data yet).
    bool HandleReady(
        int fd, std::uint32_t armId, std::uint32_t events, CCompletion& out, char* scratch, std::uint32_t scratchSize);

private:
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
    // Everything of a slot is guarded by its lock.
    struct Slot : SlotState {
        std::mutex lock;
    };

    Slot* SlotOf(int fd) { return HasSlot(fd) ? &m_slots[fd] : nullptr; }
    std::uint32_t NextArmId();
    // slot lock held. Registers the events the outstanding operations wait for (input always, output
    // from the first send that has to wait); false with errno when epoll refuses.
    bool Arm(int fd, Slot& s);
    // slot lock held. Hands `packet` to the caller of Get when it has none yet, else queues it.
    void Deliver(const Packet& packet, CCompletion* out, bool& produced);
    // slot lock held. Sends as much of the queue as the socket takes.
    void PumpSends(int fd, Slot& s, CCompletion* out, bool& produced);
    // slot lock held. Every outstanding operation of the slot fails with `error` (epoll refused to
    // watch it, so it would never complete otherwise).
    void FailPending(Slot& s, int error, CCompletion* out, bool& produced);
    // slot lock held, a receive outstanding: the receive's completion into `out`, unless it would block.
    bool Receive(int fd, Slot& s, CCompletion& out, char* scratch, std::uint32_t scratchSize);

    CPortQueue& m_queue;
    int m_epollFd = -1;
    std::unique_ptr<Slot[]> m_slots;
    int m_slotCount = 0;
    std::atomic<std::uint32_t> m_armIdCounter {0};
};

} // namespace kx::port
