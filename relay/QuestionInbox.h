#pragma once

#include "relay/QuestionSink.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace kx {

// One thing a run handed to its sink, as its owner takes it in.
struct InboxItem {
    enum class Kind { Arrived, Gone, OutWithTarget };
    Kind kind = Kind::Arrived;
    QuestionPtr question; // Arrived
    QuestionId id = 0; // Arrived and Gone
    int count = 0; // OutWithTarget
};

// A sink that keeps what the run hands over, in order, for one owner thread that takes it in by
// batches: the owner is woken once per batch (when something comes while nothing waited), never
// once per question, and never waits for the run's threads longer than one append.
class CQuestionInbox final : public CQuestionSink {
public:
    // wake: called on the run's thread when the first item of a batch comes; it must only post.
    explicit CQuestionInbox(std::function<void()> wake);
    ~CQuestionInbox() override;

    bool Arrived(QuestionPtr question) override;
    void Gone(QuestionId id) override;
    void OutWithTarget(int count) override;

    // Moves up to `most` items, oldest first, to the end of `out`. true when items remain (take them
    // in a later turn); false when the inbox is empty, and the next item wakes the owner again.
    // Owner's thread.
    bool Take(std::vector<InboxItem>& out, std::size_t most);

private:
    bool Put(InboxItem item);

    const std::function<void()> m_wake;
    std::mutex m_lock;
    // A ring of items, oldest at m_head; it only grows (to the most ever waiting at once), so a
    // steady flow takes no memory from the system. Guarded by m_lock, as are m_head and m_count.
    std::vector<InboxItem> m_ring;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    bool m_woken = false; // the owner was woken and has not emptied the inbox since; guarded by m_lock
};

} // namespace kx
