/*
 * Keeps one question's connection open and checks on each Poll that exactly one well-formed answer
 * for it arrives. The constructor connects, sends the framed question while the socket still
 * blocks, and then makes the socket non-blocking. Poll drains whatever can be read into a buffer
 * and judges the whole buffer against one answer frame of 4 + kAnswerRecordSize bytes. Failed and
 * Ended are final, and Leave closes the socket.
 */
#include "tests/support/WaitingClient.h"

#include "relay/AnswerRecord.h"
#include "relay/WireBytes.h"
#include "tests/support/LoopbackSocket.h"
#include "tools/FaqClient.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kx::test {

CWaitingClient::CWaitingClient(std::uint16_t port, std::uint32_t id, const std::string& tag, std::size_t payloadBytes)
    : m_id(id)
    , m_tag(tag)
{
    m_fd = ConnectLoopback(port);
    const std::vector<std::uint8_t> payload(payloadBytes, 0x5a);
    // Every payload byte is 0x5a, and the request type is always 2.
    const std::vector<std::uint8_t> frame = BuildRequestFrame(id, tag, 2, payload);
    if (m_fd < 0 || !SendAll(m_fd, frame.data(), frame.size())) {
        m_state = State::Failed;
        m_why = "could not ask";
        return;
    }
    // The socket becomes non-blocking only after the send, so the question went out whole under
    // the connection's send time-out.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
}

CWaitingClient::~CWaitingClient()
{
    Leave();
}

void CWaitingClient::Leave()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

CWaitingClient::State CWaitingClient::Poll()
{
    // Answered is not final: later bytes can still turn it into Failed.
    if (m_fd < 0 || m_state == State::Failed || m_state == State::Ended)
        return m_state;
    std::uint8_t buffer[1024];
    for (;;) {
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            m_in.insert(m_in.end(), buffer, buffer + n);
            continue;
        }
        // No more data for now, so the buffer is judged as it stands.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The connection ended: after an answer that is the station closing nothing (it never
        // does), so only a missing answer counts.
        if (m_state == State::Waiting)
            m_state = State::Ended;
        // read returned 0 or a hard error, so the socket is closed, and later Polls return the
        // state unchanged.
        Leave();
        break;
    }
    constexpr std::size_t kFrame = 4 + kAnswerRecordSize;
    // Bytes beyond one frame mean a second answer or stray data, whatever the earlier state. A
    // buffer shorter than one frame leaves the state as it is.
    if (m_in.size() > kFrame) {
        m_state = State::Failed;
        m_why = "more than one answer";
    } else if (m_in.size() == kFrame && m_state != State::Failed) {
        AnswerRecord record {};
        // The length prefix must equal the record size, and the Id and tag must match this
        // client's. Tag and Answer are read up to their first NUL, or their full width when they
        // have none.
        if (ReadLe32(m_in.data()) != kAnswerRecordSize || !ReadAnswerRecord(m_in.data() + 4, kAnswerRecordSize, record)
            || record.Id != m_id || std::string(record.Tag, strnlen(record.Tag, sizeof record.Tag)) != m_tag) {
            m_state = State::Failed;
            m_why = "an answer that is not its own";
        } else {
            m_state = State::Answered;
            m_answer.assign(record.Answer, strnlen(record.Answer, sizeof record.Answer));
        }
    }
    return m_state;
}

} // namespace kx::test
