/*
 * Circular array of ids tracked by head and count, with every call under m_lock. Push appends
 * after the newest id, DropLast removes the newest, and Pop removes the oldest.
 */
#include "Socket/WriteIdQueue.h"

namespace kx {

bool CWriteIdQueue::Create(std::uint32_t capacity)
{
    std::lock_guard lock(m_lock);
    m_ids = static_cast<std::uint32_t*>(m_region.Allocate(std::size_t(capacity) * sizeof(std::uint32_t)));
    m_capacity = m_ids ? capacity : 0;
    m_head = 0;
    m_count = 0;
    return m_ids != nullptr;
}

bool CWriteIdQueue::Push(std::uint32_t id)
{
    std::lock_guard lock(m_lock);
    if (!m_ids || m_count == m_capacity)
        return false;
    // With capacity 4, head 3 and count 2 the new id goes to slot 1.
    m_ids[(m_head + m_count) % m_capacity] = id;
    ++m_count;
    return true;
}

void CWriteIdQueue::DropLast()
{
    std::lock_guard lock(m_lock);
    if (m_count > 0)
        --m_count;
}

std::uint32_t CWriteIdQueue::Pop()
{
    std::lock_guard lock(m_lock);
    if (m_count == 0)
        return 0;
    const std::uint32_t id = m_ids[m_head];
    m_head = (m_head + 1) % m_capacity;
    --m_count;
    return id;
}

} // namespace kx
