#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace kx {

// The one road from another thread to the owner's (the user-interface thread's) event loop: tasks
// are queued under a lock and one wake-up is posted for a burst; the owner swaps the queue out and
// runs it unlocked. Constructed on the owner thread; Post from any thread; Close on the owner
// thread, after which nothing queued runs.
class COwnerQueue {
public:
    COwnerQueue();
    ~COwnerQueue();
    COwnerQueue(const COwnerQueue&) = delete;
    COwnerQueue& operator=(const COwnerQueue&) = delete;

    void Post(std::function<void()> task);
    void Close();

private:
    void Run();

    std::unique_ptr<QObject> m_receiver; // lives on the owner thread; wake-ups are posted to it
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_tasks; // guarded by m_mutex
    bool m_wakePending = false; // guarded by m_mutex
    bool m_closed = false; // guarded by m_mutex
};

} // namespace kx
