/*
 * Tracks bytes against a shared limit without locks; Release also counts freed bytes and calls the
 * listener under its mutex, and CMemoryCharge returns its adopted bytes exactly once.
 */
#include "Socket/MemoryBudget.h"

#include <utility>

namespace kx {

CMemoryBudget::CMemoryBudget(std::uint64_t limitBytes)
    : m_limit(limitBytes)
    , m_reserve(limitBytes / 8)
{
}

bool CMemoryBudget::TryTake(std::uint64_t bytes)
{
    const std::uint64_t allowed = bytes > kSmallMessageBytes ? m_limit - m_reserve : m_limit;
    std::uint64_t used = m_used.load();
    do {
        // Written as used > allowed - bytes so that used + bytes cannot overflow; bytes > allowed
        // is checked first so the subtraction cannot wrap.
        if (bytes > allowed || used > allowed - bytes) {
            // The exchange counts a burst only on the first refusal since m_atLimit was last
            // cleared.
            if (!m_atLimit.exchange(true))
                m_bursts.fetch_add(1);
            return false;
        }
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

bool CMemoryBudget::CanEverTake(std::uint64_t bytes) const
{
    return bytes <= (bytes > kSmallMessageBytes ? m_limit - m_reserve : m_limit);
}

void CMemoryBudget::GiveBack(std::uint64_t bytes)
{
    const std::uint64_t left = m_used.fetch_sub(bytes) - bytes;
    if (left < m_limit / 2)
        m_atLimit.store(false);
}

void CMemoryBudget::Release(std::uint64_t bytes)
{
    GiveBack(bytes);
    m_released.fetch_add(bytes);
    std::lock_guard guard(m_listenerLock);
    if (m_listener)
        m_listener(m_listenerContext);
}

void CMemoryBudget::SetListener(Listener listener, void* context)
{
    std::lock_guard guard(m_listenerLock);
    m_listener = listener;
    m_listenerContext = context;
}

CMemoryCharge::CMemoryCharge(std::shared_ptr<CMemoryBudget> budget, std::uint64_t bytes)
    : m_budget(std::move(budget))
    , m_bytes(m_budget ? bytes : 0)
{
}

CMemoryCharge::CMemoryCharge(CMemoryCharge&& other) noexcept
    : m_budget(std::move(other.m_budget))
    , m_bytes(std::exchange(other.m_bytes, 0))
{
}

CMemoryCharge& CMemoryCharge::operator=(CMemoryCharge&& other) noexcept
{
    if (this != &other) {
        Release();
        m_budget = std::move(other.m_budget);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void CMemoryCharge::Release()
{
    if (m_budget && m_bytes > 0)
        m_budget->Release(m_bytes);
    // Zeroed and reset so that a later Release or destruction gives nothing back twice.
    m_bytes = 0;
    m_budget.reset();
}

} // namespace kx
