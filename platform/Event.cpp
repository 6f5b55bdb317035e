/*
 * Auto-reset event: Set raises a mutex-guarded flag and wakes one waiter, and Wait blocks on the
 * condition variable until the flag is up, then clears it.
 */
#include "platform/Event.h"

namespace kx {

CEvent::CEvent(std::string label, bool initiallySet)
    : m_label(std::move(label))
    , m_set(initiallySet)
{
}

void CEvent::Set()
{
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    // Notified after the lock is released, so the woken waiter need not block on the mutex.
    m_cond.notify_one();
}

void CEvent::Reset()
{
    std::lock_guard lock(m_mutex);
    m_set = false;
}

bool CEvent::Wait(unsigned timeoutMs)
{
    std::unique_lock lock(m_mutex);
    if (timeoutMs == kInfinite)
        m_cond.wait(lock, [this] { return m_set; });
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; }))
        return false;
    m_set = false; // auto-reset: this waiter consumes the signal
    return true;
}

} // namespace kx
