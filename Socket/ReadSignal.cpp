#include "Socket/ReadSignal.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kx {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* relative)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

void CReadSignal::Set()
{
    // The sleeper count is read after the flag is raised; a waiter counts itself before it sleeps and
    // the kernel re-checks the flag, so either this Set sees it or its sleep returns at once.
    if (m_set.exchange(1) == 0 && m_sleepers.load() > 0)
        FutexWakeOne(m_set);
}

bool CReadSignal::Wait(unsigned timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const bool unlimited = timeoutMs == kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
    for (;;) {
        if (m_set.exchange(0) == 1)
            return true;
        timespec left {};
        if (!unlimited) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (ns <= 0)
                return false;
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        m_sleepers.fetch_add(1);
        FutexWait(m_set, 0, unlimited ? nullptr : &left);
        m_sleepers.fetch_sub(1);
    }
}

} // namespace kx
