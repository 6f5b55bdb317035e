#pragma once

#include "Socket/MemoryBlock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kx {

class CBlockPool;

// Hands out memory of a backing pool and records every allocation so that it can be found by its
// pointer (constant time: nodes are indexed by the backing unit) and all can be released at once.
// Thread contract: Attach and FreeAll on the owner thread before/after use; Allocate/Free any thread.
class CTrackedPool {
public:
    CTrackedPool() = default;
    ~CTrackedPool();
    CTrackedPool(const CTrackedPool&) = delete;
    CTrackedPool& operator=(const CTrackedPool&) = delete;

    // Remembers the backing pool (not owned) and prepares one list node per backing unit.
    // `nodeLimit` caps how many allocations are tracked at once (0: as many as the backing pool
    // has units); an allocation beyond it is handed out untracked. 1, or 0 without a valid pool.
    int Attach(CBlockPool* backing, std::uint32_t nodeLimit = 0);
    // Pointer from the backing pool, or null. Returned untracked when no node is left.
    void* Allocate(std::size_t bytes, bool zeroed = true);
    // 1 if `p` was a tracked allocation and has been released, 0 otherwise (the backing pool is
    // then untouched).
    int Free(void* p);
    // Releases every tracked allocation, empties the list and forgets the backing pool.
    void FreeAll();

    std::uint32_t NodeCount() const;

private:
    struct Node {
        void* ptr;
        Node* prev;
        Node* next;
    };

    void Unlink(Node* node); // m_lock held

    CMemoryBlock m_nodeRegion;
    Node* m_nodes = nullptr; // one per backing unit; guarded by m_lock
    std::uint32_t m_nodeSlots = 0;
    std::uint32_t m_nodeLimit = 0;
    Node* m_head = nullptr; // guarded by m_lock
    Node* m_tail = nullptr; // guarded by m_lock
    std::uint32_t m_nodeCount = 0; // guarded by m_lock
    mutable std::mutex m_lock;
    CBlockPool* m_backing = nullptr;
};

} // namespace kx
