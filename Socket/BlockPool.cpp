#include "Socket/BlockPool.h"

#include "Socket/AutoLock.h"

#include <cstdint>
#include <cstring>

namespace kx {

CBlockPool::~CBlockPool()
{
    m_valid.exchange(0);
    ReleaseRegions();
}

void CBlockPool::ReleaseRegions()
{
    m_data.Free();
    m_slotRegion.Free();
    m_base = nullptr;
    m_slots = nullptr;
    m_unitSize = 0;
    m_unitCount = 0;
    m_usedCount = 0;
}

int CBlockPool::Create(std::uint32_t unitSize, std::uint32_t unitCount)
{
    if (unitSize == 0 || unitCount == 0)
        return 0;
    m_valid.exchange(0);
    // An earlier Create's regions are released in full; fresh pages arrive zero-filled, so the slot
    // table needs no clearing.
    ReleaseRegions();
    m_unitCount = unitCount;
    m_unitSize = unitSize;
    m_slots = static_cast<Slot*>(m_slotRegion.Allocate(std::size_t(unitCount) * sizeof(Slot)));
    if (!m_slots) {
        ReleaseRegions();
        return 0;
    }
    m_base = static_cast<std::uint8_t*>(m_data.Allocate(std::size_t(unitCount) * unitSize));
    if (!m_base) {
        ReleaseRegions();
        return 0;
    }
    if (m_cursor >= unitCount)
        m_cursor = 0;
    m_valid.exchange(1);
    return 1;
}

void* CBlockPool::Allocate(std::size_t bytes)
{
    if (bytes == 0 || m_valid.load() == 0)
        return nullptr;
    const std::uint64_t need64 = bytes / m_unitSize + (bytes % m_unitSize ? 1 : 0);
    CAutoLock guard(m_lock);
    guard.Lock();
    // A run longer than the free units can never be found; the search would only spin.
    if (need64 > m_unitCount - m_usedCount)
        return nullptr;
    const std::uint32_t need = static_cast<std::uint32_t>(need64);
    const std::uint32_t start = m_cursor;
    std::uint64_t probes = 0;
    bool found = false;
    while (probes < std::uint64_t(m_unitCount) + 1) {
        if (need <= m_unitCount - m_cursor && !m_slots[m_cursor].inUse) {
            std::uint32_t i = 1;
            while (i < need && !m_slots[m_cursor + i].inUse)
                ++i;
            if (i == need) {
                found = true;
                break;
            }
            m_cursor += i;
            probes += i;
        }
        ++m_cursor;
        if (m_cursor >= m_unitCount)
            m_cursor = 0;
        ++probes;
    }
    if (!found) {
        m_cursor = start;
        return nullptr;
    }
    std::uint32_t id = m_idCounter.fetch_add(1) + 1;
    if (id == 0) // a free unit carries id 0; never hand that out
        id = m_idCounter.fetch_add(1) + 1;
    for (std::uint32_t i = 0; i < need; ++i)
        m_slots[m_cursor + i] = Slot {1, id};
    m_usedCount += need;
    std::uint8_t* result = m_base + std::size_t(m_cursor) * m_unitSize;
    m_cursor += need;
    std::memset(result, 0, std::size_t(need) * m_unitSize);
    return result;
}

std::int64_t CBlockPool::IndexOf(const void* p) const
{
    if (!p || !m_base)
        return -1;
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(m_base);
    if (addr < base)
        return -1;
    const std::uintptr_t offset = addr - base;
    if (offset % m_unitSize != 0)
        return -1;
    const std::uintptr_t index = offset / m_unitSize;
    if (index >= m_unitCount)
        return -1;
    return static_cast<std::int64_t>(index);
}

int CBlockPool::Free(void* p)
{
    if (!p || m_valid.load() == 0)
        return 0;
    const std::int64_t found = IndexOf(p);
    if (found < 0)
        return 0;
    std::uint32_t index = static_cast<std::uint32_t>(found);
    CAutoLock guard(m_lock);
    guard.Lock();
    if (!m_slots[index].inUse)
        return 0;
    const std::uint32_t id = m_slots[index].id;
    while (index < m_unitCount && m_slots[index].inUse && m_slots[index].id == id) {
        m_slots[index] = Slot {0, 0};
        --m_usedCount;
        ++index;
    }
    return 1;
}

int CBlockPool::Destroy()
{
    if (m_valid.exchange(0) == 0)
        return 0;
    CAutoLock guard(m_lock);
    guard.Lock();
    if (!m_base || !m_slots)
        return 0;
    ReleaseRegions();
    m_cursor = 0;
    return 1;
}

std::uint32_t CBlockPool::UsedCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_usedCount;
}

std::uint32_t CBlockPool::Cursor() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cursor;
}

std::uint32_t CBlockPool::IdAt(std::uint32_t index) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_slots || index >= m_unitCount || !m_slots[index].inUse)
        return 0;
    return m_slots[index].id;
}

} // namespace kx
