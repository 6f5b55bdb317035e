/*
 * Adjusts and inspects the process's descriptor table. RaiseDescriptorLimit lifts the soft limit
 * for many connections, and OpenDescriptorCount lists /proc/self/fd. CNoFreeDescriptor lowers the
 * soft limit so that the next descriptor cannot be had, until Restore puts back the saved value.
 */
#include "Descriptors.h"

#include <algorithm>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kx::test {

void RaiseDescriptorLimit(unsigned long wanted)
{
    rlimit limit {};
    // A limit that is already high enough is never lowered; a failure of setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    // Clamped to the hard limit, because the soft limit may not exceed it.
    setrlimit(RLIMIT_NOFILE, &limit);
}

int OpenDescriptorCount()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int count = 0;
    // Every entry is counted, "." and ".." among them.
    while (readdir(d))
        ++count;
    closedir(d);
    return count;
}

CNoFreeDescriptor::CNoFreeDescriptor()
{
    rlimit limit {};
    // dup returns the lowest free number, for example 7 when 0 to 6 are open. A soft limit of 7
    // then allows no new descriptor, because every number must stay below the limit.
    const int lowestFree = dup(0);
    // When any step fails the limit stays as it was and Active stays false.
    if (lowestFree < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        if (lowestFree >= 0)
            close(lowestFree);
        return;
    }
    close(lowestFree);
    m_savedSoft = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    m_active = setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

CNoFreeDescriptor::~CNoFreeDescriptor()
{
    Restore();
}

void CNoFreeDescriptor::Restore()
{
    rlimit limit {};
    if (m_active && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = static_cast<rlim_t>(m_savedSoft);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    m_active = false;
}

} // namespace kx::test
