#include "platform/media/Alarms.h"

#include "platform/ThreadSignalStack.h"
#include "platform/media/CSoundOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace kx {

namespace {

// The alarm threads are fire-and-forget for their callers, but kept here so that a shutdown (or a
// test) can wait for them and join them instead of leaving threads behind. A finished thread is
// joined by the next start or wait.
class CAlarmThreads {
public:
    static CAlarmThreads& Instance()
    {
        static CAlarmThreads* instance = new CAlarmThreads; // alarms may outlive static destruction
        return *instance;
    }

    void Start(std::function<void()> body)
    {
        JoinFinished();
        std::lock_guard lock(m_mutex);
        m_running.emplace_back();
        auto entry = std::prev(m_running.end());
        try {
            *entry = std::thread([this, entry, body = std::move(body)] {
                PrepareThreadSignalStack();
                pthread_setname_np(pthread_self(), "kx-alarm");
                try {
                    body();
                } catch (...) {
                    // An alarm that fails (out of memory) simply ends; nothing crosses the thread.
                }
                std::lock_guard doneLock(m_mutex);
                m_finished.splice(m_finished.end(), m_running, entry);
                m_changed.notify_all();
            });
        } catch (const std::system_error&) {
            m_running.erase(entry); // no thread, no alarm, no message
        }
    }

    bool WaitAll(unsigned timeoutMs)
    {
        bool allEnded;
        {
            std::unique_lock lock(m_mutex);
            allEnded
                = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_running.empty(); });
        }
        JoinFinished();
        return allEnded;
    }

private:
    void JoinFinished()
    {
        std::list<std::thread> done;
        {
            std::lock_guard lock(m_mutex);
            done.swap(m_finished);
        }
        for (std::thread& t : done) {
            t.join(); // it has only its return left to run
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<std::thread> m_running; // guarded by m_mutex
    std::list<std::thread> m_finished; // guarded by m_mutex; ended bodies, not yet joined
};

} // namespace

int MachineAlarmThread(int seconds)
{
    const std::int64_t count = 2 * std::int64_t(seconds);
    if (count <= 0) {
        return 0;
    }
    CSoundOutput& sound = CSoundOutput::Instance();
    for (std::int64_t i = 0; i < count; ++i) {
        sound.Beep(kAlarmToneHz, kAlarmToneMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(kAlarmPauseMs));
    }
    return 1;
}

int MusicAlarmThread(const std::string& path)
{
    CSoundOutput::Instance().PlayFile(path);
    return 1;
}

void StartMachineAlarm(int seconds)
{
    CAlarmThreads::Instance().Start([seconds] { MachineAlarmThread(seconds); });
}

void StartMusicAlarm(const std::string& path)
{
    CAlarmThreads::Instance().Start([path] { MusicAlarmThread(path); });
}

bool WaitForAlarms(unsigned timeoutMs)
{
    return CAlarmThreads::Instance().WaitAll(timeoutMs);
}

} // namespace kx
