/*
 * Reports a broken thread contract with its name and the caller's function, file and line, then
 * aborts the process.
 */
#include "platform/ThreadCheck.h"

#include <cstdio>
#include <cstdlib>

namespace kx {

void ThreadContractBroken(const char* contract, SCallSite where) noexcept
{
    std::fprintf(stderr, "thread contract broken: %s only, called from another thread in %s (%s:%u)\n", contract,
        where.function, where.file, where.line);
    std::abort();
}

} // namespace kx
