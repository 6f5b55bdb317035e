/*
 * Keeps outgoing frames in a ring of WriteBlock. Put writes a 4-byte length prefix plus the body
 * across consecutive blocks from the put index, and marks each block inUse. Get hands out one
 * block at the get index and frees it; callers loop until `more` is 0. Both indices wrap at
 * m_capacity. Put locks m_lock itself, while Get relies on the caller holding Lock(), and trace
 * lines are deferred until that lock is released.
 */
#include "Socket/WriteBlockQueue.h"

#include "Socket/AutoLock.h"
#include "Socket/DeferredTrace.h"
#include "Socket/TraceLog.h"

#include <algorithm>
#include <cstring>

namespace kx {

void CWriteBlockQueue::Init(const CTraceLog* trace, CIOCPNet* engine)
{
    m_trace = trace;
    m_engine = engine;
}

int CWriteBlockQueue::Create(std::uint32_t capacity)
{
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    CDeferredTrace later(m_trace); // written after the lock is left
    CAutoLock guard(m_lock);
    guard.Lock();
    m_blocks = static_cast<WriteBlock*>(m_blockRegion.Allocate(std::size_t(capacity) * sizeof(WriteBlock)));
    m_putIndex = 0;
    m_getIndex = 0;
    if (!m_blocks) {
        m_capacity = 0;
        KX_TRACE_LATER(later, "Allocate is failed.");
        return -1;
    }
    m_capacity = capacity;
    return 1;
}

int CWriteBlockQueue::Put(BufferedSocket* socket, const void* data, std::uint32_t length)
{
    if (!data && length > 0)
        return -1;
    // Arithmetic is done in 64 bits so a length near the 32-bit limit plus 4 cannot wrap. Length
    // 1000 gives total 1004 and count 2; length 508 gives total 512 and count 1.
    const std::uint64_t total = std::uint64_t(length) + 4;
    const std::uint64_t count = total / WriteBlock::kDataSize + (total % WriteBlock::kDataSize ? 1 : 0);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    CDeferredTrace later(m_trace); // written after the lock is left
    CAutoLock guard(m_lock);
    guard.Lock();
    // A frame needing more blocks than the whole ring can never fit, even when it is empty.
    if (count > m_capacity) {
        KX_TRACE_LATER(later, "No empty write block.");
        return -1;
    }
    const std::uint32_t firstIndex = m_putIndex;
    std::uint64_t left = total;
    for (std::uint32_t i = 0; i < count; ++i) {
        WriteBlock& block = m_blocks[m_putIndex];
        // An inUse block ahead of the put index means Get has not yet consumed it, so the ring is
        // full.
        if (block.inUse) {
            // Take back the blocks of this message already filled, so no half message is ever sent.
            for (std::uint32_t j = 0, index = firstIndex; j < i; ++j) {
                m_blocks[index].inUse = 0;
                // Walks forward from firstIndex with the same wrap as the put index.
                index = index + 1 == m_capacity ? 0 : index + 1;
            }
            m_putIndex = firstIndex;
            KX_TRACE_LATER(later, "No empty write block.");
            return -1;
        }
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, WriteBlock::kDataSize));
        block.blockCount = static_cast<std::uint32_t>(count);
        block.blockIndex = i;
        block.socket = socket;
        if (i == 0) {
            // Little-endian: length 1000 becomes E8 03 00 00.
            const std::uint8_t prefix[4] = {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
                std::uint8_t(length >> 24)};
            std::memcpy(block.data, prefix, 4);
            // With length 0 the chunk is just the 4-byte prefix, and `bytes` moves by 0.
            if (chunk > 4)
                std::memcpy(block.data + 4, bytes, chunk - 4);
            bytes += chunk - 4;
        } else {
            std::memcpy(block.data, bytes, chunk);
            bytes += chunk;
        }
        block.dataLength = chunk;
        block.inUse = 1;
        left -= chunk;
        m_putIndex = m_putIndex + 1 == m_capacity ? 0 : m_putIndex + 1;
    }
    return 1;
}

int CWriteBlockQueue::Get(
    BufferedSocket*& socket, void* destination, std::uint32_t& dataLength, int& more, CDeferredTrace* later)
{
    // Get does not lock; the check and the copy rely on the caller's lock.
    if (!m_blocks || !destination || !m_blocks[m_getIndex].inUse) {
        if (later)
            KX_TRACE_LATER(*later, "No empty write block.");
        else
            KX_TRACE(m_trace, "No empty write block.");
        return -1;
    }
    WriteBlock& block = m_blocks[m_getIndex];
    socket = block.socket;
    std::memcpy(destination, block.data, block.dataLength);
    dataLength = block.dataLength;
    // For block 0 of 2, `more` is 1; for block 1 it is 0.
    more = block.blockIndex + 1 != block.blockCount ? 1 : 0;
    block.inUse = 0;
    m_getIndex = m_getIndex + 1 == m_capacity ? 0 : m_getIndex + 1;
    return 1;
}

void CWriteBlockQueue::Destroy()
{
    CAutoLock guard(m_lock);
    guard.Lock();
    // Any queued blocks are discarded with the region.
    m_blockRegion.Free();
    m_blocks = nullptr;
    m_capacity = 0;
    m_putIndex = m_getIndex = 0;
}

} // namespace kx
