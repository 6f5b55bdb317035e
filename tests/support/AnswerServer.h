#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small answering station on 127.0.0.1 for tests and benchmarks that need a target to pass
// questions to: it reads one framed request per connection and answers it the way a station does
// (Id and Tag echoed, the text given), or misbehaves on purpose. The headless station built on the
// real server run (kx_faq_mock --listen 127.0.0.1:PORT --answer TEXT) can stand in for the Answer
// behaviour; the others are this server's own.
namespace kx::test {

class CAnswerServer {
public:
    enum class Behaviour {
        Answer, // the answer frame at once
        Hold, // nothing until ReleaseHeld
        Close, // closes without answering
        ShortAnswer, // a frame of 291 body bytes
        WrongId, // the answer of another question (Id + 1)
        TextWithoutNul, // the answer frame with its 256 text bytes all 'x', no NUL
        ExtraByte, // the answer frame and one byte more
        SplitAnswer, // the answer frame in two writes, the second once the first was sent
    };

    // Listens on a free loopback port and serves on a thread of its own. Any thread.
    explicit CAnswerServer(Behaviour behaviour = Behaviour::Answer, std::string answerText = "OK:target");
    // Closes everything and joins. Any thread but its own.
    ~CAnswerServer();
    CAnswerServer(const CAnswerServer&) = delete;
    CAnswerServer& operator=(const CAnswerServer&) = delete;

    bool Listening() const { return m_listen >= 0; }
    std::uint16_t Port() const { return m_port; }

    // What later requests get. Any thread.
    void SetBehaviour(Behaviour behaviour);
    // Answers every held request (also those whose asker has gone: that write goes nowhere). Any thread.
    void ReleaseHeld();

    // Requests received whole so far, as framed on the wire (length word included). Any thread.
    std::vector<std::vector<std::uint8_t>> Requests() const;
    // Connections whose peer closed while their answer was held. Any thread.
    int PeerClosedWhileHeld() const;
    // Waits (at most timeoutMs) until done() holds, checked whenever something happened. Any thread.
    bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) const;

    // The answer frame (length word and 292-byte record) this server sends for a request frame with
    // text: Id and Tag (up to its NUL, rest zero) of the request. Any thread.
    static std::vector<std::uint8_t> AnswerFrame(const std::vector<std::uint8_t>& request, const std::string& text);

private:
    struct Connection {
        int fd = -1;
        std::vector<std::uint8_t> bytes;
        bool held = false;
        bool done = false; // answered or refused; only its closing is awaited
        bool peerGone = false; // closed by the asker while held; no longer read
    };

    void Serve();
    void OnReadable(Connection& c);
    void Act(Connection& c);
    void Answer(Connection& c, Behaviour behaviour);
    void Notify();

    int m_listen = -1;
    int m_wake = -1;
    std::uint16_t m_port = 0;
    std::string m_text;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Behaviour m_behaviour; // guarded by m_mutex
    bool m_release = false; // guarded by m_mutex
    bool m_stop = false; // guarded by m_mutex
    std::vector<std::vector<std::uint8_t>> m_requests; // guarded by m_mutex
    int m_peerClosedWhileHeld = 0; // guarded by m_mutex

    std::vector<Connection> m_connections; // server thread only
};

} // namespace kx::test
