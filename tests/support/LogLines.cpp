/*
 * Collects event log lines for tests by registering a static sink. The sink takes each line,
 * appends it under the mutex and wakes any waiter, while Count, Matching, Take and WaitFor read
 * the same list under that lock.
 */
#include "LogLines.h"

#include "relay/LogLine.h"

#include <chrono>
#include <cstdlib>

namespace kx::test {

CLogLines::~CLogLines()
{
    Remove();
}

void CLogLines::Install()
{
    // Take empties earlier lines, so counting starts afresh from Install.
    Take();
    SetLogLineSink(&CLogLines::Sink, this);
    m_installed = true;
}

void CLogLines::Remove()
{
    // The sink is cleared only when this object installed it, so the destructor after Remove
    // leaves any other sink alone.
    if (m_installed)
        SetLogLineSink(nullptr, nullptr);
    m_installed = false;
}

void CLogLines::Sink(void* context, char* line)
{
    auto* self = static_cast<CLogLines*>(context);
    QString text = QString::fromUtf8(line);
    // The sink owns the line and frees it once converted.
    std::free(line);
    // Only a trailing CR LF is dropped; a line ending in a lone LF keeps it.
    if (text.endsWith(QStringLiteral("\r\n")))
        text.chop(2);
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_lines << text;
    self->m_added.notify_all();
}

int CLogLines::Count(const QString& prefix) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return CountLocked(prefix);
}

int CLogLines::CountLocked(const QString& prefix) const
{
    int n = 0;
    for (const QString& line : m_lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

QStringList CLogLines::Matching(const QString& prefix) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    QStringList matching;
    for (const QString& line : m_lines) {
        if (line.startsWith(prefix))
            matching << line;
    }
    return matching;
}

QStringList CLogLines::Take()
{
    std::lock_guard<std::mutex> lock(m_lock);
    QStringList lines;
    lines.swap(m_lines);
    return lines;
}

bool CLogLines::WaitFor(const QString& prefix, int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is checked before waiting and after each wakeup, so lines already present
    // count and spurious wakeups do no harm.
    return m_added.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(prefix) >= count; });
}

} // namespace kx::test
