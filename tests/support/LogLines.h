#pragma once

#include <QStringList>
#include <condition_variable>
#include <mutex>

namespace kx::test {

// The event log's lines, taken in place of the event log panel from whichever thread posts them
// (without CR LF), for a test to count and to wait for without delivering any event. Install and
// Remove on the user-interface thread; the rest from any thread.
class CLogLines {
public:
    CLogLines() = default;
    ~CLogLines();
    CLogLines(const CLogLines&) = delete;
    CLogLines& operator=(const CLogLines&) = delete;

    // Becomes (stops being) the receiver of every log line; Install starts with no line.
    void Install();
    void Remove();

    // Lines that start with prefix.
    int Count(const QString& prefix) const;
    QStringList Matching(const QString& prefix) const;
    // Every line so far, which are then forgotten.
    QStringList Take();
    // Waits on the calling thread, delivering nothing (what the server run posts meanwhile stays
    // queued for the user-interface thread), until `count` lines start with prefix. False when the
    // bound came first.
    bool WaitFor(const QString& prefix, int count, int timeoutMs) const;

private:
    static void Sink(void* context, char* line);
    int CountLocked(const QString& prefix) const;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_added;
    QStringList m_lines; // guarded by m_lock
    bool m_installed = false;
};

} // namespace kx::test
