#pragma once

#include "Socket/MemoryBlock.h"

#include <cstdint>
#include <mutex>

namespace kx {

// The arming id each queued message was written for, in queue order (one per message of the write
// blocks): a message whose connection was closed (and perhaps re-armed for another client) before
// its turn is dropped, not sent.
// Thread contract: Create on the owner thread before use; the rest any thread.
class CWriteIdQueue {
public:
    CWriteIdQueue() = default;
    CWriteIdQueue(const CWriteIdQueue&) = delete;
    CWriteIdQueue& operator=(const CWriteIdQueue&) = delete;

    // Room for `capacity` ids; false when it cannot be mapped (every Push then fails).
    bool Create(std::uint32_t capacity);
    // False when the queue is full (or was never made).
    bool Push(std::uint32_t id);
    // Takes back the id pushed last (its message could not be queued after all).
    void DropLast();
    // The oldest id, removed; 0 when the queue is empty.
    std::uint32_t Pop();

private:
    std::mutex m_lock;
    CMemoryBlock m_region;
    std::uint32_t* m_ids = nullptr; // guarded by m_lock
    std::uint32_t m_capacity = 0;
    std::uint32_t m_head = 0; // guarded by m_lock
    std::uint32_t m_count = 0; // guarded by m_lock
};

} // namespace kx
