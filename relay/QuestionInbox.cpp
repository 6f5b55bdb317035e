#include "relay/QuestionInbox.h"

#include <new>
#include <utility>

namespace kx {

CQuestionInbox::CQuestionInbox(std::function<void()> wake)
    : m_wake(std::move(wake))
{
}

CQuestionInbox::~CQuestionInbox() = default;

bool CQuestionInbox::Put(InboxItem item)
{
    bool wake = false;
    try {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_count == m_ring.size()) {
            std::vector<InboxItem> larger(m_ring.empty() ? 64 : 2 * m_ring.size());
            for (std::size_t i = 0; i < m_count; ++i)
                larger[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
            m_ring.swap(larger);
            m_head = 0;
        }
        m_ring[(m_head + m_count) % m_ring.size()] = std::move(item);
        ++m_count;
        wake = !m_woken;
        m_woken = true;
    } catch (const std::bad_alloc&) {
        return false;
    }
    // One wake-up on its way is enough, however many items follow it.
    if (wake && m_wake)
        m_wake();
    return true;
}

bool CQuestionInbox::Arrived(QuestionPtr question)
{
    InboxItem item;
    item.kind = InboxItem::Kind::Arrived;
    item.id = question->id;
    item.question = std::move(question);
    return Put(std::move(item));
}

void CQuestionInbox::Gone(QuestionId id)
{
    InboxItem item;
    item.kind = InboxItem::Kind::Gone;
    item.id = id;
    Put(std::move(item));
}

void CQuestionInbox::OutWithTarget(int count)
{
    InboxItem item;
    item.kind = InboxItem::Kind::OutWithTarget;
    item.count = count;
    Put(std::move(item));
}

bool CQuestionInbox::Take(std::vector<InboxItem>& out, std::size_t most)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (std::size_t taken = 0; taken < most && m_count > 0; ++taken) {
        out.push_back(std::exchange(m_ring[m_head], InboxItem {}));
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
    }
    if (m_count > 0)
        return true;
    m_woken = false;
    return false;
}

} // namespace kx
