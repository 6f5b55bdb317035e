/*
 * Frames TCP messages as a 4-byte little-endian length followed by the body. Every send and recv
 * is made with MSG_DONTWAIT, and any wait happens in poll, so one CDeadline built per public call
 * limits the whole call on both blocking and non-blocking sockets. TCPWrite packs the prefix into
 * its first 512-byte piece and pushes pieces through SendPiece. TCPRead either reads one whole
 * frame through ReadFrame or, through PeekLength, peeks at the next length without consuming it.
 * Errno values are turned into the shared result codes by ResultOf.
 */
#include "Socket/TcpFrameIO.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace kx {

namespace {

// Size of each send and of each receive into the stack buffer; the first written piece holds the 4
// prefix bytes plus up to 508 body bytes.
constexpr std::size_t kPiece = 512;

using Clock = std::chrono::steady_clock;

// Deadline of one call; a time-out of 0 waits without limit.
class CDeadline {
public:
    explicit CDeadline(unsigned timeoutMs)
        : m_unlimited(timeoutMs == 0)
        , m_end(Clock::now() + std::chrono::milliseconds(timeoutMs))
    {
    }
    // Milliseconds left for poll: -1 without limit, 0 when passed.
    int Remaining() const
    {
        if (m_unlimited)
            return -1;
        // Rounding up keeps a remainder below one millisecond (say 0.3 ms) at 1 instead of 0, so
        // it is not reported as passed early; the cap of 2^30 keeps long time-outs within poll's
        // int.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }

private:
    bool m_unlimited;
    Clock::time_point m_end;
};

int ResultOf(int code)
{
    switch (code) {
    case ETIMEDOUT:
        return kTcpTimedOut;
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case EPIPE:
        return kTcpBroken;
    default:
        return kTcpFailed;
    }
}

// 1 when the socket is ready for `events`, else the failure result with *error set.
int WaitReady(int socket, short events, const CDeadline& deadline, int* error)
{
    for (;;) {
        pollfd pfd {socket, events, 0};
        const int remaining = deadline.Remaining();
        if (remaining == 0) {
            *error = ETIMEDOUT;
            return kTcpTimedOut;
        }
        // A poll that timed out loops back, and Remaining then returns 0, so the time-out is
        // reported in one place; EINTR also loops and recomputes the time left.
        const int ready = poll(&pfd, 1, remaining);
        if (ready > 0)
            return 1; // errors and hang-ups show up in the next send or recv
        if (ready == 0)
            continue; // re-check the deadline
        if (errno != EINTR) {
            *error = errno;
            return kTcpFailed;
        }
    }
}

// Sends all `size` bytes. 1, 0 when the peer closed, or a failure result.
int SendPiece(int socket, const std::uint8_t* piece, std::size_t size, const CDeadline& deadline, int* error)
{
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a broken pipe into EPIPE instead of SIGPIPE; MSG_DONTWAIT keeps a
        // blocking socket from outliving the deadline.
        const ssize_t n = send(socket, piece + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A 0 is passed up unchanged, and callers read it as the peer-closed result.
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = WaitReady(socket, POLLOUT, deadline, error);
            if (ready != 1)
                return ready;
            continue;
        }
        *error = errno;
        return ResultOf(errno);
    }
    return 1;
}

// recv that waits for data up to the deadline. Bytes received (> 0), 0 when the peer closed, or a
// failure result.
int Receive(int socket, void* buffer, std::size_t size, int flags, const CDeadline& deadline, int* error)
{
    for (;;) {
        // MSG_DONTWAIT is added to the caller's flags, so both MSG_PEEK and normal reads wait only
        // in poll.
        const ssize_t n = recv(socket, buffer, size, flags | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const int ready = WaitReady(socket, POLLIN, deadline, error);
            if (ready != 1)
                return ready;
            continue;
        }
        *error = errno;
        return ResultOf(errno);
    }
}

bool IsSocket(int socket, int* error)
{
    int type = 0;
    socklen_t size = sizeof type;
    // getsockopt fails (EBADF, ENOTSOCK) on anything that is not a socket, so the read reports
    // that error before any wait starts.
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

std::uint32_t LittleEndian(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

int ReadFrame(int socket, std::uint8_t* buffer, int length, const CDeadline& deadline, int* error)
{
    std::uint8_t piece[kPiece];
    // Asking for at most `due` bytes keeps every receive inside this frame, so bytes of the next
    // frame stay in the stream.
    std::size_t due = std::size_t(length) + 4;
    std::size_t prefixLeft = 4; // the length prefix may arrive split over several receives
    std::size_t stored = 0;
    while (due > 0) {
        const int n = Receive(socket, piece, std::min(due, kPiece), 0, deadline, error);
        if (n <= 0)
            return n;
        const std::size_t got = static_cast<std::size_t>(n);
        // Example: a first receive of 2 bytes skips both (prefixLeft 2), and a next receive of 512
        // skips 2 and stores 510.
        const std::size_t skip = std::min(got, prefixLeft);
        prefixLeft -= skip;
        std::memcpy(buffer + stored, piece + skip, got - skip);
        stored += got - skip;
        due -= got;
    }
    return static_cast<int>(stored);
}

int PeekLength(int socket, const CDeadline& deadline, int* error)
{
    constexpr int kMaxPeeks = 4;
    int peeks = 0;
    for (;;) {
        std::uint8_t word[4];
        const int n = Receive(socket, word, sizeof word, MSG_PEEK, deadline, error);
        if (n <= 0)
            return n;
        // A peek shorter than 4 bytes is retried; after the fourth short peek in a row the call
        // gives up.
        if (n < 4) {
            if (++peeks >= kMaxPeeks)
                return kTcpFailed;
            continue;
        }
        const std::uint32_t value = LittleEndian(word);
        if (value == kTcpMarkerWord) {
            // A marker word is consumed with a real receive, and the peek count starts over for
            // the word that follows.
            const int consumed = Receive(socket, word, sizeof word, 0, deadline, error);
            if (consumed <= 0)
                return consumed;
            peeks = 0;
            continue;
        }
        // Read as signed, a length of 0 or a word of 0x80000000 and above gives kTcpBadLength.
        const auto length = static_cast<std::int32_t>(value);
        return length > 0 ? length : kTcpBadLength;
    }
}

} // namespace

int TCPWrite(int socket, const void* data, int length, unsigned timeoutMs, int* error)
{
    if (!data || length <= 0 || !error)
        return kTcpFailed;
    *error = 0;
    // No check of the descriptor first: the first send fails with the same error (EBADF, ENOTSOCK)
    // and result, and an answer costs one system call fewer.
    const CDeadline deadline(timeoutMs);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto size = static_cast<std::uint32_t>(length);
    std::uint8_t piece[kPiece];
    const std::uint8_t prefix[4]
        = {std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), std::uint8_t(size >> 24)};
    std::memcpy(piece, prefix, 4);
    // Example: length 100 goes out as a single 104-byte send; length 1000 sends 512 bytes (prefix
    // + 508) and then one piece of 492.
    std::size_t first = std::min<std::size_t>(size, kPiece - 4);
    std::memcpy(piece + 4, bytes, first);
    int result = SendPiece(socket, piece, first + 4, deadline, error);
    std::size_t done = first;
    while (result == 1 && done < size) {
        const std::size_t chunk = std::min<std::size_t>(size - done, kPiece);
        std::memcpy(piece, bytes + done, chunk);
        result = SendPiece(socket, piece, chunk, deadline, error);
        done += chunk;
    }
    // On success the result is the caller's length, never a partial count; any other result means
    // the frame may have gone out only in part.
    return result == 1 ? length : result;
}

int TCPRead(int socket, void* buffer, int length, unsigned timeoutMs, int* error)
{
    if (!error)
        return kTcpFailed;
    *error = 0;
    // A null buffer or a length of 0 selects peek mode; only a negative length with a buffer is
    // rejected.
    if (buffer && length < 0)
        return kTcpFailed;
    if (!IsSocket(socket, error))
        return kTcpFailed;
    const CDeadline deadline(timeoutMs);
    if (buffer && length > 0)
        return ReadFrame(socket, static_cast<std::uint8_t*>(buffer), length, deadline, error);
    return PeekLength(socket, deadline, error);
}

} // namespace kx
