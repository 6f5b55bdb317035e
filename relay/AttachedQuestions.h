#pragma once

#include "relay/Question.h"

#include <chrono>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kx {

struct BufferedSocket;

// The questions a run's clients delivered, each with the connection it came on (the record and its
// arming, so that an answer never reaches a newer client on the same socket), from delivery until
// its client leaves or the run ends. The engine's user word of the connection is the question's id.
// Any thread; every operation takes the table's lock.
class CAttachedQuestions {
public:
    // Where a delivered question is: in the list (or on its way there, or answered from it), out
    // with the splitting target, or answered by the target.
    enum class Place { Listed, OutWithTarget, AnsweredByTarget };

    struct Attached {
        QuestionPtr question;
        BufferedSocket* connection = nullptr;
        std::uint32_t armId = 0;
        Place place = Place::Listed;
        std::uint64_t ticket = 0; // of its trip to the target; 0 when it never went
        std::chrono::steady_clock::time_point arrived;
    };

    CAttachedQuestions() = default;
    CAttachedQuestions(const CAttachedQuestions&) = delete;
    CAttachedQuestions& operator=(const CAttachedQuestions&) = delete;

    // false when memory is short (nothing attached then).
    bool Attach(Attached entry);
    std::optional<Attached> Detach(QuestionId id);
    // Every question still attached, taken out.
    std::vector<Attached> DetachAll();
    // The connection that delivered question `id` and its arming, while it is still attached.
    bool Connection(QuestionId id, BufferedSocket*& connection, std::uint32_t& armId) const;
    // Calls change(entry) under the lock when question `id` is attached; false when it is not. change
    // must only look and set: it runs while the receive thread may wait for the lock.
    template<typename Changer> bool Change(QuestionId id, Changer&& change)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_attached.find(id);
        if (it == m_attached.end())
            return false;
        change(it->second);
        return true;
    }

private:
    mutable std::mutex m_lock;
    // The table's entries come from here and go back here, so a steady flow of questions takes no
    // memory from the system. Guarded by m_lock: every entry is made and freed under it.
    std::pmr::unsynchronized_pool_resource m_entries;
    std::pmr::unordered_map<QuestionId, Attached> m_attached {&m_entries}; // guarded by m_lock
};

} // namespace kx
