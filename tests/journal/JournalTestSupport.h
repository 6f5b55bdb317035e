#pragma once

#include "journal/Journal.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Collects what a journal tells the station (from its writer thread).
class CNoticeLog {
public:
    std::function<void(const JournalNotice&)> Sink()
    {
        return [this](const JournalNotice& notice) {
            std::lock_guard lock(m_mutex);
            m_notices.push_back(notice);
        };
    }
    std::vector<JournalNotice> All() const
    {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    std::vector<JournalNotice::Kind> Kinds() const
    {
        std::vector<JournalNotice::Kind> kinds;
        for (const JournalNotice& notice : All())
            kinds.push_back(notice.kind);
        return kinds;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<JournalNotice> m_notices;
};

// Drops the calling thread's power to override file permissions (root's CAP_DAC_OVERRIDE and
// the like) so that a read-only folder is read-only also for a test run as root; threads started
// meanwhile keep the reduced set. Puts it back at the end.
class CNoFileOverride {
public:
    CNoFileOverride();
    ~CNoFileOverride();
    CNoFileOverride(const CNoFileOverride&) = delete;
    CNoFileOverride& operator=(const CNoFileOverride&) = delete;

private:
    bool m_dropped = false;
    std::uint32_t m_effective[2] = {};
};

} // namespace kx::test
