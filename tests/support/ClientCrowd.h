#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx::test {

// Many clients on 127.0.0.1, each asking one question on a connection of its own, driven by one
// thread with non-blocking sockets, so that a test or a benchmark can put thousands of questions to
// the station at once and still answer them on its own thread. Every request carries the same
// payload (shared, never copied per client) and its own client value. A client closes its
// connection once answered, as the real client does; in the closed loop it then asks again at once
// on a new connection. Owner: one thread (any); the counters and snapshots may be read from any.
class CClientCrowd {
public:
    using Clock = std::chrono::steady_clock;

    // One request and what became of it.
    struct Request {
        std::uint32_t id = 0; // the client value it sent
        Clock::time_point sentAt {}; // its last byte went out (epoch when it never did)
        Clock::time_point answeredAt {}; // the answer's last byte came in (epoch when none came)
        std::string answer; // the answer record's text ("OK:..."), empty when none came
        bool ended = false; // the connection ended without an answer
        int error = 0; // errno of that end (ECONNRESET, ECONNREFUSED...); 0 for a plain close
    };

    // Clients of 127.0.0.1:port asking questions of `type` with `payload` after the header.
    CClientCrowd(std::uint16_t port, std::uint32_t type, std::shared_ptr<const std::vector<std::uint8_t>> payload);
    // Closes every connection and joins the thread.
    ~CClientCrowd();
    CClientCrowd(const CClientCrowd&) = delete;
    CClientCrowd& operator=(const CClientCrowd&) = delete;

    // Starts `count` clients at once; their client values follow on from the last one used (the
    // first is 1). They connect and send in the order started.
    void Ask(int count);
    // From now on, every answered client asks again at once on a new connection (a closed loop).
    void SetAskAgain(bool again);
    // Closes every open connection now: all the clients leave at once.
    void LeaveAll();

    int Started() const;
    int Sent() const;
    int Answered() const;
    int Ended() const;
    // Clients with a connection still open.
    int Open() const;

    // Waits on the calling thread (bounded by timeoutMs, delivering nothing) until at least `count`
    // requests have been sent / answered, or the connections are all closed. True when reached.
    bool WaitSent(int count, int timeoutMs) const;
    bool WaitAnswered(int count, int timeoutMs) const;
    bool WaitClosed(int timeoutMs) const;

    // Every request so far, in the order started.
    std::vector<Request> Requests() const;
    // The request with client value id (a copy; id 0 when there is none).
    Request RequestOf(std::uint32_t id) const;

private:
    struct Connection;
    struct Command {
        enum Kind { Ask, Leave } kind;
        int count;
    };

    void Run();
    void RunCommands();
    void StartOne();
    void OnReady(std::size_t slot, std::uint32_t events);
    void Finish(std::size_t slot, bool answered, int error);
    template<class Predicate> bool WaitFor(int timeoutMs, Predicate done) const;

    const std::uint16_t m_port;
    const std::uint32_t m_type;
    const std::shared_ptr<const std::vector<std::uint8_t>> m_payload;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::deque<Command> m_commands; // guarded by m_lock
    std::vector<Request> m_requests; // guarded by m_lock
    bool m_askAgain = false; // guarded by m_lock
    bool m_stop = false; // guarded by m_lock
    int m_sent = 0; // guarded by m_lock
    int m_answered = 0; // guarded by m_lock
    int m_ended = 0; // guarded by m_lock
    int m_open = 0; // guarded by m_lock

    // The crowd's thread only.
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::vector<std::size_t> m_freeSlots;
    std::uint32_t m_nextId = 1;
    int m_epoll = -1;

    int m_wake = -1; // eventfd that wakes the thread for a command
    std::thread m_thread;
};

} // namespace kx::test
