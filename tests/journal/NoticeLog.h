/*
 * Gathers journal notices for tests. Sink hands out a callback that appends each notice under the
 * mutex, so the journal's writer thread can call it. All and Kinds read copies taken under the
 * same lock.
 */
#pragma once

#include "journal/JournalNotice.h"

#include <functional>
#include <mutex>
#include <vector>

namespace kx::test {

// Collects what a journal tells the station (from its writer thread).
class CNoticeLog {
public:
    std::function<void(const JournalNotice&)> Sink()
    {
        // The lambda captures this, so the log must outlive every journal that holds the sink.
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

} // namespace kx::test
