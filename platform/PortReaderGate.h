#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kx::port {

// The reader's place in the completion port (see CCompletionPort::ReaderArrives). While the reader
// waits in the port, threads that come to wait park on a futex instead of joining epoll: epoll
// wakes its most recent waiter first, so the reader stays first in line, and the reader's own
// wake-up (an eventfd in the same epoll set) reaches it. While it is at work, or away in its caller
// for less than kReaderAwayMs, they park as well, and one of them (the sentinel) looks again after
// kReaderAwayMs, so that work is never left longer when the reader stays away.
// Thread contract: Create and Destroy on the port's owner thread; everything else any thread.
class CPortReaderGate {
public:
    // Threads other than the reader stay out of epoll while the reader is at work or away for less
    // than this: it takes what comes meanwhile itself when it comes back, without a thread switch.
    static constexpr int kReaderAwayMs = 1;
    // How long a thread waits on the side before it looks again, while the reader waits in the port.
    static constexpr int kParkMs = 50;

    CPortReaderGate() = default;
    ~CPortReaderGate();
    CPortReaderGate(const CPortReaderGate&) = delete;
    CPortReaderGate& operator=(const CPortReaderGate&) = delete;

    // The reader's eventfd, registered one-shot in `epollFd` with kReaderTag; `queued` is the port
    // queue's count of packets (parked threads do not sleep while it is above 0). False (errno).
    bool Create(int epollFd, const std::atomic<std::size_t>* queued);
    void Destroy();

    void Arrives();
    void Leaves();
    void BeginWait() { m_readerWaiting.store(true); }
    // The reader leaves the port; queued work it leaves behind goes to a parked thread.
    void EndWait();
    void WakeReader();
    // At the end: parked threads go back to the port and nobody parks any more.
    void ReleaseParked();

    // How long a thread that is not the reader parks instead of waiting in epoll now; 0: it may not.
    int ParkMs(bool& asSentinel);
    // Parks for up to `ms`, unless work is queued or the port is closing.
    void Park(int ms, bool asSentinel);
    void Unpark(int count);
    // The epoll wait of a thread that stands in for an absent reader: short, so that it looks again
    // soon (the reader may be back). `wait`: the caller's own (-1: without limit).
    int StandInWaitMs(int wait) const;
    // The reader tag's event: the reader takes it; another thread leaves it to the reader, or drops
    // it when the reader is not waiting (it looks at its list before it waits again). `reader`.
    bool HandleReaderWake(bool reader);

    // Threads inside epoll_wait now (the reader included), and threads parked.
    void EnterEpoll() { m_epollWaiters.fetch_add(1); }
    void LeaveEpoll() { m_epollWaiters.fetch_sub(1); }
    int EpollWaiters() const { return m_epollWaiters.load(); }
    int Parked() const { return m_parked.load(); }

private:
    int m_epollFd = -1;
    int m_readerFd = -1;
    const std::atomic<std::size_t>* m_queued = nullptr;
    std::atomic<bool> m_readerKnown {false}; // a reader uses the port: others may park
    std::atomic<bool> m_readerInside {false}; // the reader is inside its own call
    std::atomic<std::int64_t> m_readerLeftMs {0}; // when it last left its call
    std::atomic<bool> m_sentinel {false}; // a parked thread looks again after kReaderAwayMs
    std::atomic<bool> m_readerWaiting {false};
    std::atomic<bool> m_readerWakeWritten {false}; // the eventfd holds an unread wake-up
    std::atomic<std::uint32_t> m_parkSeq {0}; // futex word of parked threads; changes unpark them
    std::atomic<int> m_parked {0};
    std::atomic<int> m_epollWaiters {0};
    std::atomic<bool> m_closing {false}; // nobody parks any more
};

} // namespace kx::port
