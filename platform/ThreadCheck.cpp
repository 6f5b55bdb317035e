#include "platform/ThreadCheck.h"

#include <cstdio>
#include <cstdlib>

namespace kx {

void ThreadContractBroken(const char* contract, const std::source_location& where) noexcept
{
    std::fprintf(stderr, "thread contract broken: %s only, called from another thread in %s (%s:%u)\n", contract,
        where.function_name(), where.file_name(), static_cast<unsigned>(where.line()));
    std::abort();
}

} // namespace kx
