/*
 * Lets the port's other threads keep out of epoll while the reader is waiting, working or just
 * away, using atomics, a futex word for parking and the reader's own eventfd. ParkMs chooses
 * whether and how long a caller parks, with at most one sentinel on the short away timeout. Park
 * sleeps on m_parkSeq, and Unpark bumps that word before waking. m_readerWakeWritten keeps the
 * eventfd to one unread write.
 */
#include "platform/PortReaderGate.h"

#include "platform/PortPacket.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kx::port {

namespace {

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeoutMs)
{
    timespec t {timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &t, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int count)
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

} // namespace

CPortReaderGate::~CPortReaderGate()
{
    Destroy();
}

bool CPortReaderGate::Create(int epollFd, const std::atomic<std::size_t>* queued)
{
    m_epollFd = epollFd;
    m_queued = queued;
    m_readerFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_readerFd >= 0 && ArmOneShot(epollFd, EPOLL_CTL_ADD, m_readerFd, kReaderTag);
}

void CPortReaderGate::Destroy()
{
    if (m_readerFd >= 0)
        close(m_readerFd);
    m_readerFd = -1;
}

void CPortReaderGate::Arrives()
{
    m_readerKnown.store(true);
    m_readerInside.store(true);
}

void CPortReaderGate::Leaves()
{
    // The leave time is stored before the flag clears, so a ParkMs that sees the reader outside
    // reads this time.
    m_readerLeftMs.store(NowMs());
    m_readerInside.store(false);
}

void CPortReaderGate::EndWait()
{
    m_readerWaiting.store(false);
    // Work the reader left queued would otherwise sit until a parked thread's timeout.
    if (m_parked.load() > 0 && m_queued->load() > 0)
        Unpark(1);
}

void CPortReaderGate::WakeReader()
{
    if (!m_readerWaiting.load() || m_readerWakeWritten.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_readerFd, &one, sizeof one);
}

void CPortReaderGate::ReleaseParked()
{
    m_closing.store(true);
    Unpark(INT_MAX);
}

int CPortReaderGate::ParkMs(bool& asSentinel)
{
    asSentinel = false;
    if (!m_readerKnown.load() || m_closing.load())
        return 0;
    if (m_readerWaiting.load())
        return kParkMs;
    int ms = kReaderAwayMs;
    if (!m_readerInside.load()) {
        // Reader left at 1000 ms: at 1000 the sentinel parks for ms = 1; from 1001 on, nobody
        // parks.
        const std::int64_t away = NowMs() - m_readerLeftMs.load();
        if (away >= kReaderAwayMs)
            return 0; // the reader stays away: work must not wait for it
        ms = static_cast<int>(kReaderAwayMs - away);
    }
    // Only one caller becomes the sentinel; the rest park for kParkMs.
    if (m_sentinel.exchange(true))
        return kParkMs;
    asSentinel = true;
    return ms;
}

void CPortReaderGate::Park(int ms, bool asSentinel)
{
    // Read before the checks: an Unpark after this point changes the word, so the futex wait
    // returns at once instead of sleeping.
    const std::uint32_t seq = m_parkSeq.load();
    m_parked.fetch_add(1);
    if (!m_closing.load() && m_queued->load() == 0)
        FutexWait(m_parkSeq, seq, ms);
    m_parked.fetch_sub(1);
    if (asSentinel)
        m_sentinel.store(false);
}

void CPortReaderGate::Unpark(int count)
{
    m_parkSeq.fetch_add(1);
    FutexWake(m_parkSeq, count);
}

int CPortReaderGate::StandInWaitMs(int wait) const
{
    // With kReaderAwayMs 1: a wait of -1 or 100 becomes 1, and a wait of 0 stays 0.
    if (m_readerKnown.load() && !m_closing.load() && (wait < 0 || wait > kReaderAwayMs))
        return kReaderAwayMs;
    return wait;
}

bool CPortReaderGate::HandleReaderWake(bool reader)
{
    // While the reader waits, another thread leaves the counter unread, so the rearm below reports
    // the event again for the reader.
    if (reader || !m_readerWaiting.load()) {
        m_readerWakeWritten.store(false);
        std::uint64_t value;
        [[maybe_unused]] ssize_t n = read(m_readerFd, &value, sizeof value);
    }
    ArmOneShot(m_epollFd, EPOLL_CTL_MOD, m_readerFd, kReaderTag);
    return reader;
}

} // namespace kx::port
