#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace kx::test {

// 2024-05-01 12:34:56.789 UTC: the present of the hand-made journals.
constexpr std::int64_t kJournalNow = 1714566896789;

// Polls condition until it holds or timeoutMs pass (a bounded wait, like QTRY_VERIFY).
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kx::test
