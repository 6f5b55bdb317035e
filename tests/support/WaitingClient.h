#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A client of a station that asks one question and keeps its connection open until the end of the
// test, so that the test sees its answer, the end of its connection, or a second answer that must
// never come. Non-blocking; read with Poll from the test's loop.
namespace kx::test {

class CWaitingClient {
public:
    enum class State { Waiting, Answered, Ended, Failed };

    // Connects to 127.0.0.1:port and sends a question of type "other" with this Id and tag and a
    // payload of `payloadBytes`.
    CWaitingClient(std::uint16_t port, std::uint32_t id, const std::string& tag, std::size_t payloadBytes = 1000);
    ~CWaitingClient();
    CWaitingClient(const CWaitingClient&) = delete;
    CWaitingClient& operator=(const CWaitingClient&) = delete;

    // Reads what arrived. Answered once a whole answer came with this client's own Id and tag;
    // Ended when the connection ended before; Failed on anything else (a foreign Id or tag, a
    // second answer, bytes beyond the one answer).
    State Poll();
    State GetState() const { return m_state; }
    // The answer's text (valid when Answered).
    const std::string& Answer() const { return m_answer; }
    // Closes the connection (the client leaves).
    void Leave();
    const std::string& Why() const { return m_why; }

private:
    int m_fd = -1;
    std::uint32_t m_id;
    std::string m_tag;
    std::vector<std::uint8_t> m_in;
    State m_state = State::Waiting;
    std::string m_answer;
    std::string m_why;
};

} // namespace kx::test
