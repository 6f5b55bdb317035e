#pragma once

#include <cstddef>

namespace kx {

// One anonymous page region, zero-filled on arrival; the kernel backs pages on first touch.
// Thread contract: owner thread only (the engine builds and tears down its regions on one thread).
class CMemoryBlock {
public:
    CMemoryBlock() = default;
    ~CMemoryBlock();
    CMemoryBlock(const CMemoryBlock&) = delete;
    CMemoryBlock& operator=(const CMemoryBlock&) = delete;

    // Releases the current region, then maps a new one of `size` bytes. Null on failure or size 0.
    void* Allocate(std::size_t size);
    // 1 if a region was released, 0 if there was none.
    int Free();

    void* Get() const { return m_region; }
    std::size_t Size() const { return m_size; }

private:
    void* m_region = nullptr;
    std::size_t m_size = 0;
};

} // namespace kx
