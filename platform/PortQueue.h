#pragma once

#include "platform/PortPacket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kx::port {

class CPortReaderGate;

// The completion port's queue: posted packets and completions that are not returned at once, in a
// ring under one lock, woken by an eventfd that is one-shot in the port's epoll set (whoever takes
// it from epoll arms it again).
// Thread contract: Create and Destroy on the port's owner thread; everything else any thread.
class CPortQueue {
public:
    explicit CPortQueue(CPortReaderGate& gate);
    ~CPortQueue();
    CPortQueue(const CPortQueue&) = delete;
    CPortQueue& operator=(const CPortQueue&) = delete;

    // A ring of `capacity` packets, of which Post may fill `postLimit`; the eventfd registered in
    // `epollFd` with kWakeTag. False (errno).
    bool Create(std::size_t capacity, std::size_t postLimit, int epollFd);
    void Destroy();

    // False with ENOBUFS when the ring (or `limit`) is full. `wakeUp` false: the calling thread takes
    // the packet itself on its next Get, so no other thread is woken for it.
    bool Push(const Packet& packet, bool wakeUp = true, std::size_t limit = SIZE_MAX);
    // A packet of the port's user, within the post limit.
    bool Post(const Packet& packet) { return Push(packet, true, m_postLimit); }
    // Completions of the port's own making have room by construction (the queue is sized for every
    // operation the caller can have outstanding); running out is a broken invariant and aborts.
    // A thread that will come back to Get anyway wakes nobody for it.
    void PushInternal(const Packet& packet);
    bool Pop(Packet& out);
    // The wake-up's epoll event: pops one packet (false when none) and arms the wake-up again.
    bool HandleWake(Packet& out);
    void RearmWake();
    // Work queued beyond what this thread takes now goes to a thread idle in epoll, if there is one.
    // Threads parked for the reader are not started for it: the reader takes it without a switch.
    void ShareWork();
    // CCompletionPort::ShareQueued: queued work goes to whichever thread waits in epoll.
    void ShareQueued();
    // The calling thread is in this port's Get: what it queues for itself needs no wake-up.
    void MarkGetter() const;

    std::size_t QueuedHint() const { return m_queuedHint.load(std::memory_order_acquire); }
    const std::atomic<std::size_t>* Hint() const { return &m_queuedHint; }

private:
    bool PopLocked(Packet& out); // m_lock held
    // The wake-up reaches a thread in epoll; with none there, a parked thread is started instead.
    void WriteWake();
    // m_lock taken: true when this caller has to write the wake-up for what is queued.
    bool ClaimWake();

    CPortReaderGate& m_gate;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    std::mutex m_lock;
    std::vector<Packet> m_ring; // guarded by m_lock
    std::size_t m_postLimit = 0;
    std::size_t m_head = 0; // guarded by m_lock
    std::size_t m_count = 0; // guarded by m_lock
    bool m_wakePending = false; // guarded by m_lock: a wake-up is written or about to be
    std::atomic<std::size_t> m_queuedHint {0};
};

} // namespace kx::port
