#pragma once

#include "Socket/MemoryBlock.h"

#include <cstdint>
#include <mutex>

namespace kx {

class CDeferredTrace;
class CTraceLog;
struct BufferedSocket;
class CIOCPNet;

// One 512-byte piece of an outgoing frame; the first piece starts with the 4-byte length.
struct WriteBlock {
    static constexpr std::uint32_t kDataSize = 512;
    std::uint32_t inUse;
    std::uint32_t blockCount;
    std::uint32_t blockIndex;
    BufferedSocket* socket;
    std::uint32_t dataLength;
    std::uint8_t data[kDataSize];
};

// Ring of write blocks carrying queued messages from Write to the completion workers.
// Thread contract: Init/Create/Destroy on the owner thread; Put any thread; Get with Lock() held by
// the caller (a worker holds it over a whole run of Get calls).
class CWriteBlockQueue {
public:
    static constexpr std::uint32_t kDefaultCapacity = 50000;

    CWriteBlockQueue() = default;
    ~CWriteBlockQueue() = default;
    CWriteBlockQueue(const CWriteBlockQueue&) = delete;
    CWriteBlockQueue& operator=(const CWriteBlockQueue&) = delete;

    void Init(const CTraceLog* trace, CIOCPNet* engine);
    // Array of `capacity` blocks. 1 or -1.
    int Create(std::uint32_t capacity);
    // Queues a frame of `length` body bytes. 1, or -1 when the blocks run out (then nothing of the
    // message stays queued).
    int Put(BufferedSocket* socket, const void* data, std::uint32_t length);
    // Takes the block at the get index into `destination` (512 bytes). `more` is 1 while the message
    // has further blocks. 1, or -1 when no block is queued. Its trace line goes to `later` when given
    // (the caller writes it once it has left the lock), else it is written at once.
    int Get(BufferedSocket*& socket, void* destination, std::uint32_t& dataLength, int& more,
        CDeferredTrace* later = nullptr);
    void Destroy();

    std::mutex& Lock() { return m_lock; }
    std::uint32_t Capacity() const { return m_capacity; }

private:
    const CTraceLog* m_trace = nullptr;
    CIOCPNet* m_engine = nullptr;
    std::uint32_t m_capacity = 0;
    std::mutex m_lock;
    WriteBlock* m_blocks = nullptr; // guarded by m_lock
    CMemoryBlock m_blockRegion;
    std::uint32_t m_putIndex = 0; // guarded by m_lock
    std::uint32_t m_getIndex = 0; // guarded by m_lock
};

} // namespace kx
