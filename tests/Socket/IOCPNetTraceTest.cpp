#include "EngineTestSupport.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kx;
using namespace kx::test;

namespace {

// Open descriptors of this process that name `path`.
int DescriptorsOn(const std::string& path)
{
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (const dirent* entry = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path.compare(0, std::string::npos, target, static_cast<std::size_t>(n)) == 0)
            ++count;
    }
    closedir(d);
    return count;
}

// Today's trace file made a FIFO whose pipe is full: the engine's next trace line blocks in its write
// until the test reads.
class CStalledTraceFile {
public:
    explicit CStalledTraceFile(const CTraceLog& trace)
    {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        m_path = trace.DayFileName(local);
        std::filesystem::create_directories(trace.LocalDirectory());
        if (mkfifo(m_path.c_str(), 0600) != 0)
            return;
        m_read = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int fill = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_read < 0 || fill < 0)
            return;
        fcntl(fill, F_SETPIPE_SZ, 4096);
        const char filler[256] = {};
        while (write(fill, filler, sizeof filler) > 0 || errno == EINTR) { }
        while (write(fill, filler, 1) > 0 || errno == EINTR) { }
        close(fill); // what it wrote stays in the pipe while the read end is open
        m_ready = true;
    }
    ~CStalledTraceFile()
    {
        if (m_read >= 0)
            close(m_read);
    }
    CStalledTraceFile(const CStalledTraceFile&) = delete;
    CStalledTraceFile& operator=(const CStalledTraceFile&) = delete;

    bool Ready() const { return m_ready; }
    // True once a writer other than the test holds the file open (and so waits in its write).
    bool WriterWaiting() const { return DescriptorsOn(m_path) >= 2; }
    // Reads everything written into the pipe until `last` has come or `boundMs` passed; the
    // text without the filler.
    std::string ReadUntil(const std::string& last, int boundMs = kEventWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (m_text.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p {m_read, POLLIN, 0};
            poll(&p, 1, 50);
            char buffer[4096];
            ssize_t n;
            while ((n = read(m_read, buffer, sizeof buffer)) > 0)
                for (ssize_t i = 0; i < n; ++i)
                    if (buffer[i] != '\0')
                        m_text += buffer[i];
        }
        return m_text;
    }

private:
    std::string m_path;
    int m_read = -1;
    bool m_ready = false;
    std::string m_text;
};

// A client's bad frame makes a worker write two trace lines. While that writing is held up (the
// trace file cannot take the line), another connection's frame is still framed and delivered, and
// the lines then appear whole, in order, with their text.
TEST_F(EngineFixture, FramingGoesOnWhileATraceLineIsBeingWritten)
{
    std::signal(SIGPIPE, SIG_IGN);
    CStalledTraceFile file(m_engine->TraceSettings());
    ASSERT_TRUE(file.Ready());
    const int bad = ConnectLoopback(m_port);
    const int good = ConnectLoopback(m_port);
    ASSERT_GE(bad, 0);
    ASSERT_GE(good, 0);
    const std::uint8_t zeroLength[4] = {0, 0, 0, 0};
    ASSERT_TRUE(SendAll(bad, zeroLength, sizeof zeroLength));
    const bool writing = WaitUntil([&] { return file.WriterWaiting(); });
    EXPECT_TRUE(writing);

    const auto frame = Frame(Pattern(300, 7));
    EXPECT_TRUE(SendAll(good, frame.data(), frame.size()));
    EngineEvent e = NextEvent(*m_net, 3000);
    if (e.result == CIOCPNet::kReadConnectionLost) // the bad client's, reported before its lines
        e = NextEvent(*m_net, 3000);
    EXPECT_EQ(e.result, CIOCPNet::kReadMessage);
    EXPECT_EQ(e.body, Pattern(300, 7));

    // Read the pipe free (on failure too, or the worker would never end).
    const std::string text = file.ReadUntil("Msg: Put is failed.");
    const std::regex lines("File: Socket/ReadQueue\\.cpp, Line: \\d+, Msg: Message length 0 is refused\\., "
                           "Date: \\d{4}/\\d\\d/\\d\\d, Time: \\d\\d:\\d\\d:\\d\\d\r\n"
                           "File: Socket/CompletionWorker\\.cpp, Line: \\d+, Msg: Put is failed\\., "
                           "Date: \\d{4}/\\d\\d/\\d\\d, Time: \\d\\d:\\d\\d:\\d\\d\r\n");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    close(bad);
    close(good);
}

// Many clients that each send a zero length cannot grow the trace line by line: each of the two
// messages is written once per repeat window, with the count of the rest.
TEST_F(EngineFixture, RepeatedFailuresOfManyClientsAreCountedNotWrittenEach)
{
    constexpr int kClients = 300;
    const std::uint8_t zeroLength[4] = {0, 0, 0, 0};
    for (int i = 0; i < kClients; ++i) {
        const int client = ConnectLoopback(m_port);
        ASSERT_GE(client, 0) << i;
        ASSERT_TRUE(SendAll(client, zeroLength, sizeof zeroLength)) << i;
        ASSERT_EQ(NextEvent(*m_net).result, CIOCPNet::kReadConnectionLost) << i;
        close(client);
    }
    m_engine->Stop();

    std::istringstream text(Trace());
    std::string line;
    int lines = 0;
    std::map<std::string, long> seen;
    const std::regex form("File: (Socket/\\w+\\.cpp), Line: \\d+, Msg: (.*?)( \\.\\.\\. repeated (\\d+) times)?, "
                          "Date: \\d{4}/\\d\\d/\\d\\d, Time: \\d\\d:\\d\\d:\\d\\d\r");
    while (std::getline(text, line)) {
        ++lines;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        seen[m[1].str() + " " + m[2].str()] += m[4].matched ? std::stol(m[4].str()) : 1;
    }
    EXPECT_EQ(seen,
        (std::map<std::string, long> {{"Socket/ReadQueue.cpp Message length 0 is refused.", kClients},
            {"Socket/CompletionWorker.cpp Put is failed.", kClients}}));
    EXPECT_LT(lines, 20);
}

} // namespace
