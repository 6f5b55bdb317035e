/*
 * Tests the FAQ client in two ways. RunBinary spawns the built executable and checks only its exit
 * code and any request file it writes, while RunTool calls kx::RunFaqClient in-process and
 * captures its return code, stdout and stderr. CTempDir supplies input images and output paths and
 * deletes them when it goes out of scope. CTinyStation listens on a loopback ephemeral port, reads
 * one length-prefixed request on its own thread and replies as its Reply value says, so each
 * failure path of the client can be provoked. Finish, or the destructor, joins that thread, and
 * only after that may the captured request be read.
 */
#include "tools/FaqClient.h"

#include "relay/WireBytes.h"
#include "tools/ClientArguments.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr int kServerWaitMs = 10000; // bound on every wait of the in-test server

// Owns a fresh directory under the system temp folder, removed with everything in it when the
// object goes out of scope; copying is deleted so only one owner removes it.
class CTempDir {
public:
    CTempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kx_client_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place; on failure the path stays empty and
        // the destructor removes nothing.
        m_path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CTempDir()
    {
        if (!m_path.empty())
            fs::remove_all(m_path);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    // Writes the bytes as a binary file of that name inside the directory, replacing any file
    // already there, and returns its full path.
    std::string File(const std::string& name, const Bytes& bytes) const
    {
        std::string path = m_path + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // Only builds the path and creates nothing, so tests can name outputs and inputs that do not
    // exist.
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// istreambuf_iterator reads raw characters without skipping whitespace, so every byte is kept; a
// file that cannot be opened gives an empty vector.
Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the real executable; returns its exit code (or -1 when it did not exit normally).
int RunBinary(std::vector<std::string> args)
{
    // The executable's path is both argv[0] and the path that posix_spawn runs.
    args.insert(args.begin(), KX_FAQ_CLIENT_PATH);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // exec needs argv to end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null so its messages stay out of the test output;
    // only the exit code and written files are checked.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // A failed wait or a child ended by a signal also gives -1, which no test expects.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct RunResult {
    int code;
    std::string out;
    std::string err;
};

// Runs the client in-process with ostringstreams in place of stdout and stderr; the leading name
// fills argv[0] as a shell would.
RunResult RunTool(std::vector<std::string> args)
{
    args.insert(args.begin(), "kx_faq_client");
    std::vector<const char*> argv;
    for (auto& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int code = kx::RunFaqClient(static_cast<int>(argv.size()), argv.data(), out, err);
    return {code, out.str(), err.str()};
}

TEST(FaqClientTest, WritesTheRequestByteForByte)
{
    CTempDir dir;
    std::string a = dir.File("a.jpg", {0xFF, 0xD8, 0xAA, 0xFF, 0xD9});
    std::string b = dir.File("b.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    std::string out = dir.Path("request.bin");
    ASSERT_EQ(
        RunBinary({"--type", "double", "--id", "0x01020304", "--tag", "abc", "--delay", "200", "--write", out, a, b}),
        0);

    // 77 is the 48-byte header (Id 4, Tag 32, Type 4, DataLength 4, Reserved 4) plus 29 data
    // bytes. Those are KXFQ, FrameCount and FrameDelay (12 bytes), then each frame as a
    // little-endian length and its bytes: 12 + (4 + 5) + (4 + 4) = 29. The id 0x01020304 appears
    // as 04 03 02 01.
    const Bytes expected = {
        0x4D, 0x00, 0x00, 0x00, // frame length 77
        0x04, 0x03, 0x02, 0x01, // Id
        'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // Tag, 32 bytes
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
        0x03, 0x00, 0x00, 0x00, // Type: double coordinate
        0x1D, 0x00, 0x00, 0x00, // DataLength 29
        0x00, 0x00, 0x00, 0x00, // Reserved
        'K', 'X', 'F', 'Q', //
        0x02, 0x00, 0x00, 0x00, // FrameCount
        0xC8, 0x00, 0x00, 0x00, // FrameDelay 200
        0x05, 0x00, 0x00, 0x00, 0xFF, 0xD8, 0xAA, 0xFF, 0xD9, // first frame
        0x04, 0x00, 0x00, 0x00, 0xFF, 0xD8, 0xFF, 0xD9, // second frame
    };
    EXPECT_EQ(ReadAll(out), expected);
}

TEST(FaqClientTest, RefusesBadArgumentsWithDistinctCodes)
{
    CTempDir dir;
    std::string jpg = dir.File("a.jpg", {0xFF, 0xD8});
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{jpg}, 2}, // no --type
        {{"--type", "circle", jpg}, 2},
        {{"--type", "option"}, 2}, // no image
        {{"--type", "option", "--port", "0", jpg}, 2},
        {{"--type", "option", "--port", "65536", jpg}, 2},
        {{"--type", "option", "--id", "-1", jpg}, 2},
        {{"--type", "option", "--id", "0x100000000", jpg}, 2},
        {{"--type", "option", "--host", "example.org", jpg}, 2},
        {{"--type", "option", "--timeout", "0", jpg}, 2},
        {{"--type", "option", "--tag", std::string(32, 't'), jpg}, 2},
        {{"--type", "option", "--tag", "\xF0\x9F\x98\x80", jpg}, 2}, // not in GBK
        {{"--type", "option", "--colour", "red", jpg}, 2},
        {{"--type", "option", "--tag"}, 2},
        {{"--type", "option", dir.Path("missing.jpg")}, 3},
        {{"--type", "option", "--write", dir.Path("no/such/dir/x.bin"), jpg}, 3},
    };
    // Each refusal must exit with 2 for bad arguments or 3 when a file cannot be read or written,
    // print nothing to stdout and write exactly one line to stderr.
    for (const auto& c : cases) {
        RunResult r = RunTool(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err; // one line
    }
    // --help is the one run without an image that succeeds; its text lists the exit codes.
    RunResult help = RunTool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("7 malformed answer"), std::string::npos);
}

// The tag limit is measured on the GBK encoding, not on UTF-8. Fifteen two-byte characters plus
// 'a' make 31 bytes (46 in UTF-8) and are accepted, while 32 bytes are refused, the same limit the
// 32-'t' case hits.
TEST(FaqClientTest, TagLimitCountsGbkBytes)
{
    std::string fifteen;
    for (int i = 0; i < 15; ++i)
        fifteen += "坐"; // 3 bytes in UTF-8, 2 in GBK
    // argc 6 counts the placeholder program name x; slot 4 is filled in once the tag string
    // exists.
    const char* fits[] = {"x", "--type", "coordinate", "--tag", nullptr, "a.jpg"};
    std::string tag = fifteen + "a"; // 31 GBK bytes
    fits[4] = tag.c_str();
    kx::ClientArguments arguments;
    std::string error;
    ASSERT_TRUE(kx::ParseClientArguments(6, fits, arguments, error)) << error;
    EXPECT_EQ(arguments.tagGbk.size(), 31u);

    // Assigning to tag may move its buffer, so the pointer in slot 4 is taken again.
    tag = fifteen + "坐"; // 32 GBK bytes
    fits[4] = tag.c_str();
    EXPECT_FALSE(kx::ParseClientArguments(6, fits, arguments, error));
}

// What the in-test station does after reading one request frame.
enum class Reply { Answer, Close, Silent, WrongLength, CutAnswer, NoNul, OtherId, OtherTag, TagWithoutNul, NotOk };

// A one-connection station on 127.0.0.1 with an ephemeral port; every wait is bounded.
class CTinyStation {
public:
    // On any failure of socket, bind, listen or getsockname the constructor returns with port 0
    // and no thread, which tests detect through Port().
    explicit CTinyStation(Reply reply)
        : m_reply(reply)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // Port 0 in the zeroed address asks the kernel for a free port; getsockname then reports
        // the one it gave.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length))
            return;
        m_port = ntohs(address.sin_port);
        // The thread starts last, after m_port is set and the socket listens.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CTinyStation()
    {
        // Joining before closing the listening socket keeps Serve from polling or accepting on a
        // closed descriptor.
        Finish();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    CTinyStation(const CTinyStation&) = delete;
    CTinyStation& operator=(const CTinyStation&) = delete;

    std::uint16_t Port() const { return m_port; }

    // Waits for the station to end; returns the request it received (length prefix included).
    const Bytes& Finish()
    {
        // Joins at most once, and later calls return the same bytes; the result is empty if no
        // complete request arrived.
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }

private:
    // True only when the descriptor becomes readable within kServerWaitMs (data, a pending
    // connection or end of stream); a timeout or a poll error gives false.
    static bool Wait(int fd)
    {
        pollfd p {fd, POLLIN, 0};
        return ::poll(&p, 1, kServerWaitMs) == 1;
    }

    static bool ReadExactly(int fd, std::uint8_t* buffer, std::size_t size)
    {
        // Loops because recv may return fewer bytes than asked; a peer close (0), an error or a
        // stall past the wait bound ends it with false.
        for (std::size_t got = 0; got < size;) {
            if (!Wait(fd))
                return false;
            ssize_t n = ::recv(fd, buffer + got, size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Serve()
    {
        // Accepts a single connection; if no client comes within the bound, the thread ends
        // without a request.
        if (!Wait(m_listen))
            return;
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::uint8_t prefix[4];
        if (ReadExactly(fd, prefix, 4)) {
            std::uint32_t length = kx::ReadLe32(prefix);
            // The prefix counts only the bytes after itself; the buffer is capped at 1 MiB (1 <<
            // 20), so a larger declared length reads only that many bytes.
            Bytes body(std::min<std::uint32_t>(length, 1 << 20));
            if (ReadExactly(fd, body.data(), body.size())) {
                // The request is stored before replying, so Finish returns it even for Close and
                // Silent.
                m_received.assign(prefix, prefix + 4);
                m_received.insert(m_received.end(), body.begin(), body.end());
                Respond(fd, body);
            }
        }
        ::close(fd);
    }

    void Respond(int fd, const Bytes& request)
    {
        // Starts from a well-formed answer: length 292 = Id 4 + Tag 32 + a 256-byte answer field.
        // Id and Tag are echoed from the request's first 36 bytes and the text starts at offset
        // 40; each Reply then spoils one part.
        Bytes reply(4 + 292, 0);
        kx::WriteLe32(reply.data(), 292);
        std::memcpy(reply.data() + 4, request.data(), std::min<std::size_t>(36, request.size())); // Id, Tag
        const char answer[] = "OK:\xD7\xF8\xB1\xEA"; // OK:坐标 in GBK
        // sizeof answer counts the terminating NUL, so the text ends inside the zero-filled field.
        std::memcpy(reply.data() + 40, answer, sizeof answer);
        switch (m_reply) {
        case Reply::Answer:
            break;
        case Reply::Close:
            // Nothing is sent; Serve then closes the connection.
            return;
        case Reply::Silent: {
            std::uint8_t byte;
            while (Wait(fd) && ::recv(fd, &byte, 1, 0) > 0) { } // until the client gives up
            return;
        }
        case Reply::WrongLength:
            // The prefix says 100 and exactly 104 bytes go out: a complete frame of the wrong
            // size.
            kx::WriteLe32(reply.data(), 100);
            reply.resize(104);
            break;
        case Reply::CutAnswer:
            // The prefix still says 292, but only 100 body bytes are sent before the close.
            reply.resize(4 + 100);
            break;
        case Reply::NoNul:
            // Fills the field up to the end of the frame (40 + 256 = 296), leaving no terminator.
            std::memset(reply.data() + 40, 'x', 256);
            break;
        case Reply::OtherId: // what a server that writes "OK:" over the Id sends
            // Four bytes, "OK:" and its NUL, replace the echoed Id.
            std::memcpy(reply.data() + 4, "OK:", 4);
            break;
        case Reply::OtherTag:
            // "other" and its NUL, 6 bytes, overwrite the start of the echoed tag.
            std::memcpy(reply.data() + 8, "other", 6);
            break;
        case Reply::TagWithoutNul:
            // All 32 tag bytes are non-zero, so the tag has no terminator.
            std::memset(reply.data() + 8, 't', 32);
            break;
        case Reply::NotOk: // a status word in place of the answer the protocol has
            std::memcpy(reply.data() + 40, "ERR:busy", 9);
            break;
        }
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    Reply m_reply;
    // Closed by the destructor only when socket succeeded.
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    // Written by the server thread and read only through Finish, after the join.
    Bytes m_received;
};

TEST(FaqClientTest, AnswersOverLoopback)
{
    CTempDir dir;
    std::string jpg = dir.File("a.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    CTinyStation station(Reply::Answer);
    ASSERT_NE(station.Port(), 0);
    RunResult r = RunTool(
        {"--port", std::to_string(station.Port()), "--type", "coordinate", "--id", "7", "--tag", "标签", jpg});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "OK:坐标\n");
    EXPECT_TRUE(r.err.empty());

    const Bytes& request = station.Finish();
    // 4 prefix + 48 header + 12 (magic, count, delay) + the one frame's 4-byte length + its 4
    // bytes = 72; the prefix excludes itself, giving 68.
    ASSERT_EQ(request.size(), 4u + 48 + 12 + 4 + 4);
    EXPECT_EQ(kx::ReadLe32(request.data()), 68u);
    EXPECT_EQ(kx::ReadLe32(request.data() + 4), 7u);
    // Read as a C string, it stops at the first NUL of the zero-padded tag field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 8)), "\xB1\xEA\xC7\xA9"); // 标签 in GBK
}

TEST(FaqClientTest, ReportsEachFailureWithItsCode)
{
    CTempDir dir;
    std::string jpg = dir.File("a.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    const struct {
        Reply reply;
        kx::ClientStatus status;
    } cases[] = {
        {Reply::Close, kx::ClientStatus::ClosedWithoutAnswer},
        {Reply::CutAnswer, kx::ClientStatus::ClosedWithoutAnswer},
        {Reply::WrongLength, kx::ClientStatus::MalformedAnswer},
        {Reply::NoNul, kx::ClientStatus::MalformedAnswer},
        {Reply::OtherId, kx::ClientStatus::MalformedAnswer},
        {Reply::OtherTag, kx::ClientStatus::MalformedAnswer},
        {Reply::TagWithoutNul, kx::ClientStatus::MalformedAnswer},
        {Reply::NotOk, kx::ClientStatus::MalformedAnswer},
        {Reply::Silent, kx::ClientStatus::TimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reply));
        CTinyStation station(c.reply);
        ASSERT_NE(station.Port(), 0);
        RunResult r = RunTool({"--port", std::to_string(station.Port()), "--type", "option", "--timeout", "1", jpg});
        // The client's exit code is the numeric value of its ClientStatus.
        EXPECT_EQ(r.code, static_cast<int>(c.status)) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Shows that each failure came after a complete request was sent, not from a failed
        // connect.
        EXPECT_FALSE(station.Finish().empty()); // the request did arrive
    }
}

TEST(FaqClientTest, PortWithoutListenerCannotConnect)
{
    // A bound socket that does not listen keeps the port ours and refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // A minimal frame with an empty payload; it is never sent because the connect fails.
    Bytes frame = kx::BuildRequestFrame(1, "t", 0, {});
    kx::ClientAnswer answer = kx::AskQuestion("127.0.0.1", ntohs(address.sin_port), frame, 2000);
    ::close(fd);
    EXPECT_EQ(answer.status, kx::ClientStatus::CannotConnect);
    EXPECT_NE(answer.error.find("refused"), std::string::npos) << answer.error;
}

} // namespace
