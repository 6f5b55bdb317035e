// Counts every call of the malloc family (operator new goes through malloc) by interposing glibc's
// allocator, so the server can show that serving takes no memory from the system.
#include "BenchServers.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under AddressSanitizer or ThreadSanitizer nothing is interposed, and AllocationCount reports -1.
#define KX_BENCH_COUNT_ALLOCATIONS 0
#else
#define KX_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace {
// constinit makes the counter zero before any dynamic initializer runs, so allocations during
// static start-up are counted too.
constinit std::atomic<long> g_allocations {0};
}

#if KX_BENCH_COUNT_ALLOCATIONS
extern "C" {
// glibc's internal entry points; the overrides forward to them instead of calling malloc again,
// which would recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
// Every realloc counts as one, whether it grows, shrinks or gets a null pointer.
void* realloc(void* p, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
// Both aligned variants go through memalign, so each call counts exactly once.
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    void* p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
// Releases are not counted; the figure is a count of acquisitions.
void free(void* p)
{
    __libc_free(p);
}
}
#endif

namespace kx::bench {

long AllocationCount()
{
    return KX_BENCH_COUNT_ALLOCATIONS ? g_allocations.load() : -1;
}

} // namespace kx::bench
