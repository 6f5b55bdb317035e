#include "web/PasswordChecker.h"

#include "platform/ThreadSignalStack.h"
#include "web/PasswordHash.h"

#include <algorithm>

namespace kx {

namespace {

// Stands in for a missing account, so that a wrong name costs the same time as a wrong password.
const std::string& DecoyHash()
{
    static const std::string decoy = HashPassword("decoy password that no account has");
    return decoy;
}

} // namespace

CPasswordChecker::CPasswordChecker()
{
    m_thread = std::thread([this] { Work(); });
}

CPasswordChecker::~CPasswordChecker()
{
    m_results.Close();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_one();
    m_thread.join();
}

bool CPasswordChecker::Check(std::string hash, std::string password, Done done)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_jobs.size() >= kMaxPending)
            return false;
        m_jobs.push_back({std::move(hash), std::move(password), std::move(done)});
    }
    m_wake.notify_one();
    return true;
}

void CPasswordChecker::Work()
{
    PrepareThreadSignalStack();
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        const bool real = !job.hash.empty();
        const bool matches = VerifyPassword(real ? job.hash : DecoyHash(), job.password) && real;
        std::fill(job.password.begin(), job.password.end(), '\0');
        m_results.Post([done = std::move(job.done), matches] { done(matches); });
    }
}

} // namespace kx
