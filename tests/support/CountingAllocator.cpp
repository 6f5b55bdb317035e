// Counts allocations by interposing glibc's malloc family, so a program can show that serving takes
// no memory from the system. A sanitizer brings its own malloc; there operator new is counted.
#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers replace malloc themselves, so interposing it here would clash; in that build the
// counting moves to operator new.
#define KX_COUNT_MALLOC 0
#else
#define KX_COUNT_MALLOC 1
#endif

namespace {
// A relaxed atomic tally needs no ordering with other memory, only no lost increments across
// threads. constinit makes it zero before any static constructor allocates.
constinit std::atomic<long> g_allocations {0};

void Counted()
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if KX_COUNT_MALLOC
extern "C" {
// These are glibc's internal entry points; forwarding to them keeps the interposed malloc from
// calling itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size)
{
    Counted();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    Counted();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    Counted();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    Counted();
    return __libc_memalign(alignment, size);
}
// Routed through memalign so that it is counted once, not twice.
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
// Freeing is not counted; only taking memory is.
void free(void* p)
{
    __libc_free(p);
}
}
#else
// Each form of operator new counts once and allocates through the sanitizer's malloc. A zero size
// asks for one byte, so each call returns a distinct pointer.
void* operator new(std::size_t size)
{
    Counted();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // The array forms delegate, so each call still counts exactly once.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    Counted();
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
// The delete forms only free and count nothing.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#endif

namespace kx::test {

// The difference of two readings gives the allocations made between them, on every thread.
long AllocationCount()
{
    return g_allocations.load();
}

} // namespace kx::test
