#include "Descriptors.h"

#include <algorithm>
#include <dirent.h>
#include <sys/resource.h>

namespace kx::test {

void RaiseDescriptorLimit(unsigned long wanted)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

int OpenDescriptorCount()
{
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int count = 0;
    while (readdir(d))
        ++count;
    closedir(d);
    return count;
}

} // namespace kx::test
