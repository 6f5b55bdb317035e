/*
 * Tests TCPWrite and TCPRead over real loopback TCP connections. A linker wrap catches TCPWrite's
 * send() calls, so a test can record the size of each piece put on the wire for one chosen socket.
 * CLoopbackPair builds each connection. The tests then check piece sizes, round trips of large
 * frames, timeouts, resets, early close, marker words before the length prefix, rejected lengths
 * and a prefix split across segments. Failures are checked as the kTcp result constants together
 * with the errno value stored through the error pointer.
 */
#include "Socket/TcpFrameIO.h"

#include "SocketTestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The test links with --wrap=send: TCPWrite's send() calls land here, so the pieces it puts on the
// wire can be seen one by one.
namespace {
std::mutex g_sendsLock;
std::vector<std::size_t> g_sends;
// Only sends on this socket are recorded, and -1 turns recording off; the value is atomic because
// any thread calling send reads it.
std::atomic<int> g_watchedSocket {-1};
} // namespace

extern "C" ssize_t __real_send(int socket, const void* buffer, size_t size, int flags);
extern "C" ssize_t __wrap_send(int socket, const void* buffer, size_t size, int flags)
{
    // Calls on other sockets are forwarded without being recorded.
    if (socket == g_watchedSocket.load()) {
        std::lock_guard<std::mutex> lock(g_sendsLock);
        g_sends.push_back(size);
    }
    return __real_send(socket, buffer, size, flags);
}

namespace kx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A connected loopback pair: `writer` is non-blocking (as the engine's sockets are), `reader` blocking.
class CLoopbackPair {
public:
    explicit CLoopbackPair(int bufferSize = 0)
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so bind picks a free port and getsockname reads
        // it back for connect.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Buffer sizes are set before listen and connect so they apply to the connection; a small
        // size makes large writes wait for the reader.
        if (bufferSize > 0)
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0
            || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(listener);
            // On failure writer and reader stay -1, which the tests see through their checks on
            // reader or through failing calls.
            return;
        }
        writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bufferSize > 0)
            setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        if (connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        // The socket is made non-blocking only after connect, so the connect itself blocks until
        // the connection is set up.
        fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    }
    ~CLoopbackPair()
    {
        if (writer >= 0)
            close(writer);
        if (reader >= 0)
            close(reader);
    }
    CLoopbackPair(const CLoopbackPair&) = delete;
    CLoopbackPair& operator=(const CLoopbackPair&) = delete;

    // Resets the reader's end: the peer of `writer` sends RST. Waits (bounded) until it arrived.
    bool ResetReader()
    {
        // Linger on with a zero timeout makes close abort the connection with RST instead of a
        // normal FIN.
        linger hard {1, 0};
        setsockopt(reader, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(reader);
        reader = -1;
        pollfd pfd {writer, POLLIN, 0};
        // The reset shows up on writer as a poll event within 5 seconds; false means it did not
        // arrive in time.
        return poll(&pfd, 1, 5000) == 1;
    }

    int writer = -1;
    int reader = -1;
};

void SendRaw(int socket, const Bytes& bytes)
{
    // Uses __real_send so these bytes are never recorded as TCPWrite pieces; MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE.
    ASSERT_EQ(__real_send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

Bytes Word(std::uint32_t value)
{
    // Little-endian, matching the length prefix built by test::Frame.
    return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

class TcpWritePiecesTest : public testing::TestWithParam<std::pair<int, std::vector<std::size_t>>> { };

TEST_P(TcpWritePiecesTest, SendsOneFramePieceByPieceAndReadsItBack)
{
    const auto& [length, pieces] = GetParam();
    CLoopbackPair pair;
    ASSERT_GE(pair.reader, 0);
    // Saved so the test can check afterwards that TCPWrite leaves the socket's file status flags
    // as it found them.
    const int flagsBefore = fcntl(pair.writer, F_GETFL);
    const Bytes body = test::Pattern(length, 9);
    {
        std::lock_guard<std::mutex> lock(g_sendsLock);
        g_sends.clear();
    }
    // Recording covers only the TCPWrite call.
    g_watchedSocket = pair.writer;
    int error = -1;
    EXPECT_EQ(TCPWrite(pair.writer, body.data(), length, 1000, &error), length);
    g_watchedSocket = -1;
    EXPECT_EQ(error, 0);
    {
        std::lock_guard<std::mutex> lock(g_sendsLock);
        EXPECT_EQ(g_sends, pieces);
    }
    EXPECT_EQ(fcntl(pair.writer, F_GETFL), flagsBefore);
    // With a null buffer and size 0, the call returns the frame length from the prefix; the next
    // call then reads the body.
    EXPECT_EQ(TCPRead(pair.reader, nullptr, 0, 1000, &error), length); // the prefix says `length`
    Bytes got(length);
    EXPECT_EQ(TCPRead(pair.reader, got.data(), length, 1000, &error), length);
    EXPECT_EQ(got, body);
}

// Each expected list counts the 4-byte prefix with the body, in pieces of at most 512 bytes. For
// example, 1000 bytes become 1004 on the wire and go out as 512 then 492. A 508-byte body fills
// exactly one 512-byte piece, while 509 spills one byte into a second piece.
INSTANTIATE_TEST_SUITE_P(Lengths, TcpWritePiecesTest,
    testing::Values(std::make_pair(292, std::vector<std::size_t> {296}),
        std::make_pair(508, std::vector<std::size_t> {512}), std::make_pair(509, std::vector<std::size_t> {512, 1}),
        std::make_pair(1000, std::vector<std::size_t> {512, 492}),
        std::make_pair(1020, std::vector<std::size_t> {512, 512})));

TEST(TcpFrameIOTest, BadArgumentsAndBadSocketsFail)
{
    CLoopbackPair pair;
    const char data[4] = {};
    // 77 is a sentinel: the argument errors below (null data, zero or negative length) must return
    // -1 without writing to it.
    int error = 77;
    EXPECT_EQ(TCPWrite(pair.writer, nullptr, 4, 100, &error), -1);
    EXPECT_EQ(TCPWrite(pair.writer, data, 0, 100, &error), -1);
    EXPECT_EQ(TCPWrite(pair.writer, data, -3, 100, &error), -1);
    EXPECT_EQ(error, 77); // argument errors leave it alone
    EXPECT_EQ(TCPWrite(pair.writer, data, 4, 100, nullptr), -1);
    EXPECT_EQ(TCPRead(pair.reader, nullptr, 0, 100, nullptr), -1);
    // A bad descriptor passes the argument checks and fails in the socket call, so error is
    // expected to become EBADF.
    EXPECT_EQ(TCPWrite(-1, data, 4, 100, &error), -1);
    EXPECT_EQ(error, EBADF);
    char buffer[8];
    EXPECT_EQ(TCPRead(-1, buffer, 8, 100, &error), -1);
    EXPECT_EQ(error, EBADF);
}

TEST(TcpFrameIOTest, BigFrameThroughNonBlockingAndBlockingSockets)
{
    const Bytes body = test::Pattern(300000, 4);
    for (bool blocking : {false, true}) {
        // 16 KiB buffers cannot hold 300000 bytes, so the write finishes only while the reader
        // thread drains the other end; the test runs with the writer both non-blocking and
        // blocking.
        CLoopbackPair pair(16384);
        if (blocking)
            fcntl(pair.writer, F_SETFL, fcntl(pair.writer, F_GETFL) & ~O_NONBLOCK);
        Bytes got(body.size());
        int readResult = 0;
        int readError = 0;
        std::thread reader([&] { readResult = TCPRead(pair.reader, got.data(), int(got.size()), 10000, &readError); });
        int error = 0;
        EXPECT_EQ(TCPWrite(pair.writer, body.data(), int(body.size()), 10000, &error), int(body.size()));
        reader.join();
        EXPECT_EQ(readResult, int(body.size()));
        EXPECT_EQ(got, body);
    }
}

TEST(TcpFrameIOTest, PeerThatStopsReadingTimesOut)
{
    CLoopbackPair pair(4096);
    // 8 MiB cannot fit in 4 KiB buffers and nobody reads, so the 200 ms deadline passes before the
    // frame is sent.
    const Bytes body = test::Pattern(8 << 20, 1);
    int error = 0;
    EXPECT_EQ(TCPWrite(pair.writer, body.data(), int(body.size()), 200, &error), kTcpTimedOut);
    EXPECT_EQ(error, ETIMEDOUT);
    char buffer[16];
    // A fresh pair with nothing sent: a body read and a length peek must each wait out their 50
    // ms.
    CLoopbackPair idle;
    EXPECT_EQ(TCPRead(idle.reader, buffer, 16, 50, &error), kTcpTimedOut);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(TCPRead(idle.reader, nullptr, 0, 50, &error), kTcpTimedOut);
}

TEST(TcpFrameIOTest, ResetPeerBreaksBothDirections)
{
    for (bool write : {true, false}) {
        CLoopbackPair pair;
        // After the RST, both directions are tried on the writer's own socket, and either
        // ECONNRESET or EPIPE is accepted.
        ASSERT_TRUE(pair.ResetReader());
        int error = 0;
        const Bytes body = test::Pattern(292, 1);
        Bytes buffer(16);
        const int result = write ? TCPWrite(pair.writer, body.data(), 292, 1000, &error)
                                 : TCPRead(pair.writer, buffer.data(), 16, 1000, &error);
        EXPECT_EQ(result, kTcpBroken) << (write ? "write" : "read");
        EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
    }
}

TEST(TcpFrameIOTest, PeerClosedGivesZero)
{
    CLoopbackPair pair;
    // A prefix announcing 10 bytes is sent, then the write side is shut down with no body; the
    // read is expected to return 0.
    SendRaw(pair.writer, Word(10));
    shutdown(pair.writer, SHUT_WR);
    char buffer[10];
    int error = 0;
    EXPECT_EQ(TCPRead(pair.reader, buffer, 10, 1000, &error), 0);
}

TEST(TcpFrameIOTest, PeekSkipsMarkerWordsAndLeavesTheLength)
{
    CLoopbackPair pair;
    Bytes stream;
    // Three marker words come before the real prefix; the peek must skip them and report 5.
    for (int i = 0; i < 3; ++i) {
        const Bytes marker = Word(kTcpMarkerWord);
        stream.insert(stream.end(), marker.begin(), marker.end());
    }
    const Bytes frame = test::Frame({'h', 'e', 'l', 'l', 'o'});
    stream.insert(stream.end(), frame.begin(), frame.end());
    SendRaw(pair.writer, stream);
    int error = 0;
    char buffer[5];
    EXPECT_EQ(TCPRead(pair.reader, nullptr, 0, 1000, &error), 5);
    // A non-null buffer with size 0 still only peeks, so the length stays unread.
    EXPECT_EQ(TCPRead(pair.reader, buffer, 0, 1000, &error), 5); // still there
    EXPECT_EQ(TCPRead(pair.reader, buffer, 5, 1000, &error), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST(TcpFrameIOTest, PeekRejectsZeroAndNegativeLengths)
{
    // Read as signed 32-bit values these are 0, the most negative int and -1; all must give
    // kTcpBadLength.
    for (std::uint32_t word : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        CLoopbackPair pair;
        SendRaw(pair.writer, Word(word));
        int error = 0;
        EXPECT_EQ(TCPRead(pair.reader, nullptr, 0, 1000, &error), kTcpBadLength) << word;
    }
}

TEST(TcpFrameIOTest, FrameWhoseLengthArrivesInPieces)
{
    CLoopbackPair pair;
    const Bytes frame = test::Frame(test::Pattern(10, 3));
    // Only two prefix bytes are sent, and poll waits until they are readable before the reader
    // starts, so TCPRead begins with a partial length.
    SendRaw(pair.writer, Bytes(frame.begin(), frame.begin() + 2));
    pollfd pfd {pair.reader, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    Bytes got(10);
    int result = 0;
    int error = 0;
    std::thread reader([&] { result = TCPRead(pair.reader, got.data(), 10, 5000, &error); });
    // The third prefix byte arrives alone, then the last prefix byte comes with the body, so the
    // length is gathered from three segments.
    SendRaw(pair.writer, Bytes(frame.begin() + 2, frame.begin() + 3));
    SendRaw(pair.writer, Bytes(frame.begin() + 3, frame.end()));
    reader.join();
    EXPECT_EQ(result, 10);
    EXPECT_EQ(got, test::Pattern(10, 3));
}

} // namespace
} // namespace kx
