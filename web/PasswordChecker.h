#pragma once

#include "web/OwnerQueue.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kx {

// Checks log-in passwords on a thread of its own, one at a time, so that the argon2id work never
// holds up the user-interface thread or the network thread; each result is told on the owner
// thread. At most kMaxPending checks wait. Owner thread only; the destructor ends the thread and
// tells nothing more.
class CPasswordChecker {
public:
    static constexpr std::size_t kMaxPending = 16;
    using Done = std::function<void(bool matches)>;

    CPasswordChecker();
    ~CPasswordChecker();
    CPasswordChecker(const CPasswordChecker&) = delete;
    CPasswordChecker& operator=(const CPasswordChecker&) = delete;

    // Queues a check of password against hash (an empty hash never matches, after the same work);
    // false, with done never called, when kMaxPending checks wait already.
    bool Check(std::string hash, std::string password, Done done);

private:
    struct Job {
        std::string hash;
        std::string password;
        Done done;
    };
    void Work();

    COwnerQueue m_results;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs; // guarded by m_mutex
    bool m_stopping = false; // guarded by m_mutex
    std::thread m_thread;
};

} // namespace kx
