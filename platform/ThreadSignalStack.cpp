/*
 * Gives each thread that asks an alternate signal stack: a thread-local object maps 64 KiB plus
 * one inaccessible guard page below it, installs the writable part, and disables and unmaps it
 * when the thread ends. A thread that already has an enabled alternate stack keeps it, and nothing
 * is mapped.
 */
#include "platform/ThreadSignalStack.h"

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace kx {

namespace {

constexpr std::size_t kAltStackBytes = 64 * 1024;

class CThreadAltStack {
public:
    CThreadAltStack()
    {
        stack_t current {};
        // An already enabled stack counts as ready, and since no block is mapped the destructor
        // leaves that stack alone.
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
            m_ready = true;
            return;
        }
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* block = mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
            return;
        m_block = static_cast<char*>(block);
        m_size = kAltStackBytes + page;
        // The lowest page becomes the guard, so a handler running past the stack's end faults
        // there instead of writing into other memory.
        mprotect(m_block, page, PROT_NONE);
        m_ready = InstallSignalStack(m_block + page, kAltStackBytes);
    }
    ~CThreadAltStack()
    {
        if (!m_block)
            return;
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(m_block, m_size);
    }
    CThreadAltStack(const CThreadAltStack&) = delete;
    CThreadAltStack& operator=(const CThreadAltStack&) = delete;

    bool Ready() const { return m_ready; }

private:
    char* m_block = nullptr;
    std::size_t m_size = 0;
    bool m_ready = false;
};

} // namespace

bool InstallSignalStack(void* base, unsigned long size)
{
    stack_t current {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true; // keep the stack someone else gave this thread
    stack_t stack {};
    stack.ss_sp = base;
    stack.ss_size = size;
    return sigaltstack(&stack, nullptr) == 0;
}

bool PrepareThreadSignalStack()
{
    thread_local CThreadAltStack stack;
    return stack.Ready();
}

} // namespace kx
