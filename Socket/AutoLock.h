#pragma once

#include <mutex>

namespace kx {

// Scope guard over a mutex: bound unlocked, entered with Lock, left by Unlock or at end of scope.
// Thread contract: the thread that created the guard only.
class CAutoLock {
public:
    explicit CAutoLock(std::mutex& mutex)
        : m_mutex(mutex)
    {
    }
    ~CAutoLock()
    {
        if (m_held)
            m_mutex.unlock();
    }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

    // Always 1.
    int Lock()
    {
        m_mutex.lock();
        m_held = 1;
        return 1;
    }
    // 1, or -1 when the guard does not hold the mutex (nothing is left then).
    int Unlock()
    {
        if (!m_held)
            return -1;
        m_held = 0;
        m_mutex.unlock();
        return 1;
    }
    bool Held() const { return m_held != 0; }

private:
    std::mutex& m_mutex;
    int m_held = 0;
};

} // namespace kx
