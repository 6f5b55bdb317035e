#pragma once

#include "relay/QuestionRecord.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kx {

class CMemoryCharge;

// The memory of the questions a run makes (each question with its counts, and its payload block):
// given back here when the last holder lets go, on whatever thread, and handed out again, so that
// serving in a steady state takes nothing from the system. Blocks come in size classes, four to a
// power of two, so at most a quarter of a block is spare. A class that runs dry makes a quarter
// more blocks than it has out, as spares. Free blocks are kept up to a limit of bytes; beyond it
// they go back to the system. Held by shared pointer: every block out keeps the
// pool, so a question may outlive the run that made it. Any thread.
class CQuestionPool : public std::enable_shared_from_this<CQuestionPool> {
public:
    // Blocks above this are never kept (a message is at most 16 MiB).
    static constexpr std::size_t kLargestKept = std::size_t {1} << 24;

    explicit CQuestionPool(std::uint64_t keptLimitBytes);
    ~CQuestionPool();
    CQuestionPool(const CQuestionPool&) = delete;
    CQuestionPool& operator=(const CQuestionPool&) = delete;

    // A block of at least `bytes` (aligned as operator new aligns); std::bad_alloc when memory is short.
    void* Take(std::size_t bytes);
    // Gives back a block taken with the same `bytes`.
    void Give(void* block, std::size_t bytes) noexcept;
    // How many bytes of free blocks to keep at most; those kept above it go back to the system now.
    void SetKeptLimit(std::uint64_t bytes);
    // Bytes of the free blocks kept now.
    std::uint64_t KeptBytes() const;

    // A payload block of the pool with `length` bytes copied in, keeping `charge` (the memory limit's
    // count of those bytes) until the last holder lets it go; null when memory is short (the charge
    // is given back then).
    QuestionBytes CopyBytes(const std::uint8_t* bytes, std::size_t length, CMemoryCharge charge) noexcept;

private:
    // 1 class of 64 bytes and below, then 4 for each power of two up to kLargestKept.
    static constexpr std::size_t kClasses = 1 + 4 * (24 - 6);
    // The class of `bytes` and its block size; kClasses for a block that is never kept.
    static std::size_t ClassOf(std::size_t bytes, std::size_t& blockBytes);
    static std::size_t BlockBytes(std::size_t index);
    // wasOut: the block was handed out (false: a spare made by Take).
    void Give(void* block, std::size_t bytes, bool wasOut) noexcept;

    struct FreeBlock {
        FreeBlock* next;
    };

    mutable std::mutex m_lock;
    FreeBlock* m_free[kClasses] = {}; // guarded by m_lock
    std::uint64_t m_kept = 0; // bytes in m_free; guarded by m_lock
    std::uint64_t m_out[kClasses] = {}; // blocks handed out and not given back, by class; guarded by m_lock
    std::uint64_t m_keptLimit; // guarded by m_lock
};

// A standard allocator over a question pool, for std::allocate_shared: the object and its counts
// in one recycled block. Any thread.
template<typename T> class CPoolAllocator {
public:
    using value_type = T;

    explicit CPoolAllocator(std::shared_ptr<CQuestionPool> pool) noexcept
        : m_pool(std::move(pool))
    {
    }
    template<typename U>
    CPoolAllocator(const CPoolAllocator<U>& other) noexcept
        : m_pool(other.Pool())
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(m_pool->Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { m_pool->Give(p, n * sizeof(T)); }
    const std::shared_ptr<CQuestionPool>& Pool() const noexcept { return m_pool; }

    template<typename U> bool operator==(const CPoolAllocator<U>& other) const noexcept
    {
        return m_pool == other.Pool();
    }

private:
    std::shared_ptr<CQuestionPool> m_pool;
};

} // namespace kx
