/*
 * Gives the memory limit in force: the set byte count, or a quarter of physical memory, never
 * below 256 MiB.
 */
#include "Socket/EngineSettings.h"

#include <algorithm>
#include <unistd.h>

namespace kx {

std::uint64_t EngineSettings::DefaultMemoryLimitBytes()
{
    constexpr std::uint64_t kFloor = 256ull * 1024 * 1024;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return kFloor;
    // For example, 8 GiB of RAM gives 2 GiB, and 512 MiB of RAM gives 128 MiB, which is raised to
    // 256 MiB.
    return std::max(kFloor, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4);
}

std::uint64_t EngineSettings::MemoryLimitInForce() const
{
    return memoryLimitBytes != 0 ? memoryLimitBytes : DefaultMemoryLimitBytes();
}

} // namespace kx
