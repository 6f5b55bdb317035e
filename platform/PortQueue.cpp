/*
 * Keeps the port's packets in a fixed ring under one mutex and wakes waiting threads through an
 * eventfd armed one-shot in the port's epoll set. Push appends and claims the pending wake-up
 * unless the pushing thread will call Get anyway. HandleWake pops one packet, drains the eventfd
 * only once the ring is empty, and arms it again. m_wakePending allows one write for each pending
 * period.
 */
#include "platform/PortQueue.h"

#include "platform/PortReaderGate.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kx::port {

namespace {

// The queue whose port's Get this thread last called: a thread that comes back to Get anyway needs
// no wake-up for work it queues for itself.
thread_local const void* t_getterOf = nullptr;

} // namespace

CPortQueue::CPortQueue(CPortReaderGate& gate)
    : m_gate(gate)
{
}

CPortQueue::~CPortQueue()
{
    Destroy();
}

bool CPortQueue::Create(std::size_t capacity, std::size_t postLimit, int epollFd)
{
    m_ring.resize(capacity);
    m_postLimit = postLimit;
    m_epollFd = epollFd;
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_wakeFd >= 0 && ArmOneShot(epollFd, EPOLL_CTL_ADD, m_wakeFd, kWakeTag);
}

void CPortQueue::Destroy()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    m_wakeFd = -1;
}

void CPortQueue::MarkGetter() const
{
    t_getterOf = this;
}

bool CPortQueue::Push(const Packet& packet, bool wakeUp, std::size_t limit)
{
    bool wake = false;
    {
        std::lock_guard guard(m_lock);
        // Both caps apply: with capacity 1024 and postLimit 256, Post fails once 256 packets wait,
        // while internal pushes, whose limit is SIZE_MAX, may fill all 1024.
        if (m_count == m_ring.size() || m_count >= limit) {
            errno = ENOBUFS;
            return false;
        }
        // Tail slot: head 1022, count 3 and size 1024 give slot 1.
        m_ring[(m_head + m_count) % m_ring.size()] = packet;
        ++m_count;
        // Updated under the lock for threads that read only the hint.
        m_queuedHint.fetch_add(1, std::memory_order_release);
        if (wakeUp && !m_wakePending) {
            m_wakePending = true;
            wake = true;
        }
    }
    if (wake)
        WriteWake();
    return true;
}

void CPortQueue::PushInternal(const Packet& packet)
{
    // wakeUp is false only when this thread last called Get on this queue's port (MarkGetter).
    if (!Push(packet, t_getterOf != this)) {
        std::fputs("CompletionPort: completion queue overflow\n", stderr);
        std::abort();
    }
}

void CPortQueue::WriteWake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
    // With nobody in epoll_wait the eventfd reaches no one now, so one parked thread is unparked
    // to go there.
    if (m_gate.EpollWaiters() == 0 && m_gate.Parked() > 0)
        m_gate.Unpark(1);
}

bool CPortQueue::ClaimWake()
{
    std::lock_guard guard(m_lock);
    if (m_count > 0 && !m_wakePending) {
        m_wakePending = true;
        return true;
    }
    return false;
}

void CPortQueue::ShareWork()
{
    if (m_gate.EpollWaiters() == 0)
        return; // nobody idle: whoever comes back to Get first takes it
    if (ClaimWake())
        WriteWake();
}

void CPortQueue::ShareQueued()
{
    // Unlike WriteWake, no parked thread is started.
    if (QueuedHint() == 0 || !ClaimWake())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
}

bool CPortQueue::Pop(Packet& out)
{
    std::lock_guard guard(m_lock);
    return PopLocked(out);
}

bool CPortQueue::PopLocked(Packet& out)
{
    if (m_count == 0)
        return false;
    out = m_ring[m_head];
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
    m_queuedHint.fetch_sub(1, std::memory_order_release);
    return true;
}

bool CPortQueue::HandleWake(Packet& out)
{
    bool got;
    {
        std::lock_guard guard(m_lock);
        got = PopLocked(out);
        // The counter is cleared only together with the flag, under the lock, so a packet pushed
        // later always writes a fresh wake-up.
        if (m_count == 0 && m_wakePending) {
            m_wakePending = false;
            std::uint64_t value;
            [[maybe_unused]] ssize_t n = read(m_wakeFd, &value, sizeof value);
        }
    }
    // The one-shot registration is disabled once its event is taken; without this no later wake-up
    // would be reported.
    RearmWake();
    return got;
}

void CPortQueue::RearmWake()
{
    ArmOneShot(m_epollFd, EPOLL_CTL_MOD, m_wakeFd, kWakeTag);
}

} // namespace kx::port
