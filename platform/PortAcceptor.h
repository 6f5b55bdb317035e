#pragma once

#include "platform/PortPacket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct sockaddr_in;

namespace kx::port {

// The completion port's accepts: the FIFO of accepts waiting on the one listening socket, the
// listener's registration and the retry timer for times when the system has no descriptor (see
// CCompletionPort::StartAccept). The listener stays in epoll, edge-triggered: an edge comes for each
// new client. Clients left in the backlog when the accepts ran out (or a batch ended) bring no
// edge, so an accept attempt is queued as a readiness when accepts are there again.
// Thread contract: Create and Destroy on the port's owner thread; everything else any thread.
class CPortAcceptor {
public:
    CPortAcceptor(CPortQueue& queue, CPortSockets& sockets);
    ~CPortAcceptor();
    CPortAcceptor(const CPortAcceptor&) = delete;
    CPortAcceptor& operator=(const CPortAcceptor&) = delete;

    // Room for `capacity` waiting accepts; the retry timer registered in `epollFd` with kRetryTag.
    // False (errno).
    bool Create(std::size_t capacity, int epollFd);
    void Destroy();

    // CCompletionPort::StartAccept.
    bool Start(int listenFd, std::uintptr_t key, std::uint32_t armId, CPortOverlapped* context, sockaddr_in* peer);
    bool IsListener(int fd) const { return fd >= 0 && m_listenFd.load() == fd; }
    // The listener's part of CloseSocket: it leaves epoll, its waiting accepts are dropped.
    void CloseListener(int fd);
    // The listener's readiness: accepts for the oldest waiting entries, the first as `out`.
    bool HandleReady(std::uint32_t armId, CCompletion& out);
    // The retry timer fired: accepts may be tried again.
    void HandleRetry();

private:
    struct AcceptEntry {
        std::uintptr_t key; // of the socket the connection will get
        std::uint32_t armId;
        CPortOverlapped* context;
        sockaddr_in* peer;
    };
    // What one accept attempt came to.
    enum class Step { Taken, TryNext, Stop };

    // m_lock held. Registers the listener once; clients that may already wait get an attempt.
    bool ArmListener();
    // m_lock held. An accept attempt as a readiness of the listener, for the next Get.
    void QueueAcceptAttempt();
    // m_lock held. The listener is left alone for `ms`, then armed again by the retry timer.
    void RetryAcceptAfter(unsigned ms);
    // m_lock held. One accept for `entry`: Taken with its completion in `done` (the connection's
    // socket registered, or the error of an episode's first refusal), TryNext after a connection
    // that died in the backlog, Stop when the backlog is empty or the refusal was reported already.
    Step AcceptOne(int listenFd, const AcceptEntry& entry, Packet& done);

    CPortQueue& m_queue;
    CPortSockets& m_sockets;
    int m_epollFd = -1;
    std::mutex m_lock;
    std::atomic<int> m_listenFd {-1}; // written under m_lock
    std::uint32_t m_listenArmId = 0; // guarded by m_lock
    bool m_backlogMaybe = false; // guarded by m_lock: clients may wait with no edge to come
    bool m_listenInEpoll = false; // guarded by m_lock
    std::vector<AcceptEntry> m_ring; // guarded by m_lock
    std::size_t m_head = 0; // guarded by m_lock
    std::size_t m_count = 0; // guarded by m_lock
    // Accepts refused for want of descriptors: the listener waits for the retry timer instead of its
    // readiness, which stays on while the connection sits in the backlog.
    int m_retryFd = -1;
    unsigned m_retryMs = 0; // guarded by m_lock; 0: accepts are not being refused
    bool m_retryPending = false; // guarded by m_lock
};

} // namespace kx::port
