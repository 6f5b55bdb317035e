/*
 * Carries tasks from any thread to the thread m_receiver was created on: Post appends under the
 * mutex and queues one Run per batch, which takes the whole batch and runs it unlocked, checking
 * before each task that Close has not been called.
 */
#include "web/OwnerQueue.h"

#include <QMetaObject>
#include <QObject>

namespace kx {

COwnerQueue::COwnerQueue()
    : m_receiver(std::make_unique<QObject>())
{
}

COwnerQueue::~COwnerQueue()
{
    Close();
}

void COwnerQueue::Post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    m_tasks.push_back(std::move(task));
    if (m_wakePending)
        return;
    m_wakePending = true;
    QMetaObject::invokeMethod(
        m_receiver.get(), [this] { Run(); }, Qt::QueuedConnection);
}

void COwnerQueue::Close()
{
    // Declared before the lock, so dropped tasks are destroyed after the mutex is released.
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(m_mutex);
    m_closed = true;
    dropped.swap(m_tasks);
}

void COwnerQueue::Run()
{
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(m_mutex);
        m_wakePending = false;
        if (m_closed)
            return;
        tasks.swap(m_tasks);
    }
    for (auto& task : tasks) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return; // a task closed the road: the rest were posted for an owner that has gone
        }
        task();
    }
}

} // namespace kx
