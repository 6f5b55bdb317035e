#include "relay/QuestionPool.h"

#include "Socket/MemoryBudget.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace kx {

namespace {

constexpr std::size_t kSmallestBlock = 64;

// A payload block of the pool and the charge of its bytes, released together with the last holder.
struct PooledBytes {
    PooledBytes(std::shared_ptr<CQuestionPool> owner, std::size_t size, CMemoryCharge memory)
        : pool(std::move(owner))
        , bytes(static_cast<std::uint8_t*>(pool->Take(size)))
        , length(size)
        , charge(std::move(memory))
    {
    }
    ~PooledBytes() { pool->Give(bytes, length); }
    PooledBytes(const PooledBytes&) = delete;
    PooledBytes& operator=(const PooledBytes&) = delete;

    const std::shared_ptr<CQuestionPool> pool;
    std::uint8_t* const bytes;
    const std::size_t length;
    CMemoryCharge charge;
};

} // namespace

CQuestionPool::CQuestionPool(std::uint64_t keptLimitBytes)
    : m_keptLimit(keptLimitBytes)
{
}

CQuestionPool::~CQuestionPool()
{
    SetKeptLimit(0);
}

std::size_t CQuestionPool::ClassOf(std::size_t bytes, std::size_t& blockBytes)
{
    if (bytes <= kSmallestBlock) {
        blockBytes = kSmallestBlock;
        return 0;
    }
    if (bytes > kLargestKept) {
        blockBytes = bytes;
        return kClasses;
    }
    // 2^(power - 1) < bytes <= 2^power, split in four steps.
    const int power = std::bit_width(bytes - 1);
    const std::size_t half = std::size_t {1} << (power - 1);
    const std::size_t step = half / 4;
    const std::size_t steps = (bytes - 1 - half) / step + 1;
    blockBytes = half + steps * step;
    return 1 + static_cast<std::size_t>(power - 7) * 4 + (steps - 1);
}

std::size_t CQuestionPool::BlockBytes(std::size_t index)
{
    if (index == 0)
        return kSmallestBlock;
    const int power = 7 + static_cast<int>((index - 1) / 4);
    const std::size_t half = std::size_t {1} << (power - 1);
    return half + ((index - 1) % 4 + 1) * (half / 4);
}

void* CQuestionPool::Take(std::size_t bytes)
{
    std::size_t blockBytes = 0;
    const std::size_t index = ClassOf(bytes, blockBytes);
    if (index >= kClasses)
        return ::operator new(blockBytes);
    std::size_t spare = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_out[index];
        if (FreeBlock* block = m_free[index]) {
            m_free[index] = block->next;
            m_kept -= blockBytes;
            return block;
        }
        // A new high of blocks out: a quarter more are made as spares now, so that the ups and
        // downs of a steady load above it find them instead of asking the system each time.
        spare = std::min<std::uint64_t>(m_out[index] / 4, (m_keptLimit - std::min(m_kept, m_keptLimit)) / blockBytes);
    }
    void* block = nullptr;
    try {
        block = ::operator new(blockBytes);
        for (; spare > 0; --spare)
            Give(::operator new(blockBytes), bytes, false);
    } catch (const std::bad_alloc&) {
        if (block)
            return block; // the spares are only a convenience
        std::lock_guard<std::mutex> lock(m_lock);
        --m_out[index];
        throw;
    }
    return block;
}

void CQuestionPool::Give(void* block, std::size_t bytes) noexcept
{
    Give(block, bytes, true);
}

void CQuestionPool::Give(void* block, std::size_t bytes, bool wasOut) noexcept
{
    if (!block)
        return;
    std::size_t blockBytes = 0;
    const std::size_t index = ClassOf(bytes, blockBytes);
    if (index < kClasses) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (wasOut)
            --m_out[index];
        if (m_kept + blockBytes <= m_keptLimit) {
            m_free[index] = new (block) FreeBlock {m_free[index]};
            m_kept += blockBytes;
            return;
        }
    }
    ::operator delete(block);
}

void CQuestionPool::SetKeptLimit(std::uint64_t bytes)
{
    FreeBlock* released = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_keptLimit = bytes;
        // The largest go first: they are the rarest and hold the most.
        for (std::size_t index = kClasses; index-- > 0 && m_kept > m_keptLimit;) {
            while (m_free[index] && m_kept > m_keptLimit) {
                FreeBlock* block = m_free[index];
                m_free[index] = block->next;
                m_kept -= BlockBytes(index);
                block->next = released;
                released = block;
            }
        }
    }
    while (released) {
        FreeBlock* next = released->next;
        ::operator delete(released);
        released = next;
    }
}

std::uint64_t CQuestionPool::KeptBytes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_kept;
}

QuestionBytes CQuestionPool::CopyBytes(const std::uint8_t* bytes, std::size_t length, CMemoryCharge charge) noexcept
{
    try {
        auto held = std::allocate_shared<PooledBytes>(
            CPoolAllocator<PooledBytes>(shared_from_this()), shared_from_this(), length, std::move(charge));
        if (length > 0)
            std::memcpy(held->bytes, bytes, length);
        return QuestionBytes(held, held->bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace kx
