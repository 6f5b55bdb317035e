/*
 * Keeps at most one anonymous read-write mapping; Allocate unmaps the old region first, so a
 * failed Allocate leaves the block empty.
 */
#include "Socket/MemoryBlock.h"

#include <sys/mman.h>

namespace kx {

CMemoryBlock::~CMemoryBlock()
{
    Free();
}

void* CMemoryBlock::Allocate(std::size_t size)
{
    Free();
    if (size == 0)
        return nullptr;
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        return nullptr;
    m_region = region;
    m_size = size;
    return m_region;
}

int CMemoryBlock::Free()
{
    if (!m_region)
        return 0;
    // munmap needs the mapped length, hence m_size.
    munmap(m_region, m_size);
    m_region = nullptr;
    m_size = 0;
    return 1;
}

} // namespace kx
