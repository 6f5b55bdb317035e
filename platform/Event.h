#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kx {

// Auto-reset event: one Set releases one waiter (or the next one to wait).
// Thread contract: any thread.
class CEvent {
public:
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;

    explicit CEvent(std::string label = {}, bool initiallySet = false);
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // Returns true when signalled, false on time-out. kInfinite waits forever.
    bool Wait(unsigned timeoutMs = kInfinite);

    const std::string& Label() const { return m_label; }

private:
    std::string m_label;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set; // guarded by m_mutex
};

} // namespace kx
