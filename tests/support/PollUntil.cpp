/*
 * Waits on a condition by checking it every 5 ms, timed on the steady clock.
 */
#include "PollUntil.h"

#include <chrono>
#include <thread>

namespace kx::test {

bool PollUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        // The extra check at the deadline still counts a state that was reached during the last
        // sleep.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kx::test
