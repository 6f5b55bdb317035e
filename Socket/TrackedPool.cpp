#include "Socket/TrackedPool.h"

#include "Socket/AutoLock.h"
#include "Socket/BlockPool.h"

namespace kx {

CTrackedPool::~CTrackedPool()
{
    FreeAll();
}

int CTrackedPool::Attach(CBlockPool* backing, std::uint32_t nodeLimit)
{
    CAutoLock guard(m_lock);
    guard.Lock();
    m_backing = nullptr;
    m_nodes = nullptr;
    m_nodeSlots = 0;
    m_head = m_tail = nullptr;
    m_nodeCount = 0;
    m_nodeRegion.Free();
    if (!backing || !backing->Valid())
        return 0;
    const std::uint32_t units = backing->UnitCount();
    // One node per backing unit: every allocation starts on its own unit, so the unit index finds
    // its node without a walk, and a node can never be missing for an allocation.
    m_nodes = static_cast<Node*>(m_nodeRegion.Allocate(std::size_t(units) * sizeof(Node)));
    if (!m_nodes)
        return 0;
    m_nodeSlots = units;
    m_nodeLimit = (nodeLimit == 0 || nodeLimit > units) ? units : nodeLimit;
    m_backing = backing;
    return 1;
}

void* CTrackedPool::Allocate(std::size_t bytes, bool zeroed)
{
    CBlockPool* backing = m_backing;
    if (!backing)
        return nullptr;
    void* p = backing->Allocate(bytes, zeroed);
    if (!p)
        return nullptr;
    CAutoLock guard(m_lock);
    guard.Lock();
    const std::int64_t index = backing->IndexOf(p);
    if (index < 0 || static_cast<std::uint64_t>(index) >= m_nodeSlots)
        return p;
    Node* node = &m_nodes[index];
    if (node->ptr) {
        // The unit was released behind our back (directly to the backing pool) and handed out again:
        // the node is already listed, only its pointer changes.
        node->ptr = p;
        return p;
    }
    if (m_nodeCount >= m_nodeLimit)
        return p; // untracked
    node->ptr = p;
    node->prev = m_tail;
    node->next = nullptr;
    if (m_tail)
        m_tail->next = node;
    else
        m_head = node;
    m_tail = node;
    ++m_nodeCount;
    return p;
}

void CTrackedPool::Unlink(Node* node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        m_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_tail = node->prev;
    node->ptr = nullptr;
    node->prev = node->next = nullptr;
    --m_nodeCount;
}

int CTrackedPool::Free(void* p)
{
    if (!p)
        return 0;
    CAutoLock guard(m_lock);
    guard.Lock();
    if (!m_backing)
        return 0;
    const std::int64_t index = m_backing->IndexOf(p);
    if (index < 0 || static_cast<std::uint64_t>(index) >= m_nodeSlots)
        return 0;
    Node* node = &m_nodes[index];
    if (node->ptr != p)
        return 0;
    m_backing->Free(p);
    Unlink(node);
    return 1;
}

void CTrackedPool::FreeAll()
{
    CAutoLock guard(m_lock);
    guard.Lock();
    while (m_head) {
        Node* node = m_head;
        if (node->ptr && m_backing)
            m_backing->Free(node->ptr);
        Unlink(node);
    }
    m_backing = nullptr;
    m_nodes = nullptr;
    m_nodeSlots = 0;
    m_nodeRegion.Free();
}

std::uint32_t CTrackedPool::NodeCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nodeCount;
}

} // namespace kx
