#include "relay/QuestionInbox.h"

#include <new>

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
        m_items.push_back(std::move(item));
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
    for (std::size_t taken = 0; taken < most && !m_items.empty(); ++taken) {
        out.push_back(std::move(m_items.front()));
        m_items.pop_front();
    }
    if (!m_items.empty())
        return true;
    m_woken = false;
    return false;
}

} // namespace kx
