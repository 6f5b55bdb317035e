#include "relay/ServerRun.h"

#include "Socket/TraceLog.h"
#include "platform/ExePath.h"
#include "relay/AnswerRecord.h"
#include "relay/LogLine.h"
#include "relay/QuestionSink.h"
#include "relay/RequestHeader.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen

// What the run handed to its sink, noted on the receive thread.
enum Handed { kArrived, kGone };
struct Delivered {
    Handed message;
    QuestionId question; // its one id
    std::int32_t socket;
    std::uint32_t id;
    std::uint32_t type;
    std::uint32_t dataLength;
    std::string peer;
    QuestionPtr arrived; // Arrived: the question, for SendAnswer
};

std::mutex g_mutex;
std::vector<Delivered> g_delivered; // guarded by g_mutex
std::vector<std::string> g_lines; // guarded by g_mutex

// Notes what the run hands over; a loss names the question by its id alone.
class CCollector : public CQuestionSink {
public:
    bool Arrived(QuestionPtr question) override
    {
        const QuestionRecord& record = question->record;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_delivered.push_back({kArrived, question->id, record.Socket, record.Id, record.Type, record.DataLength,
            record.PeerIp, question});
        return true;
    }
    void Gone(QuestionId id) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::int32_t socket = 0;
        for (const Delivered& d : g_delivered)
            if (d.message == kArrived && d.question == id)
                socket = d.socket;
        g_delivered.push_back({kGone, id, socket, 0, 0, 0, {}, nullptr});
    }
};

void CollectLine(void*, char* line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
    std::free(line);
}

// done() looks at what the collectors gathered, under their lock.
bool WaitFor(const std::function<bool()>& done)
{
    return PollUntil(
        [&] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return done();
        },
        kWaitMs);
}

std::size_t CountLines(const std::string& prefix)
{
    std::size_t n = 0;
    for (const std::string& line : g_lines)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// One framed request: length, 48-byte header, payload.
std::vector<std::uint8_t> Request(std::uint32_t id, const char* tag, std::uint32_t type, std::uint32_t payload)
{
    RequestHeader header {};
    header.Id = id;
    std::strncpy(header.Tag, tag, sizeof header.Tag - 1);
    header.Type = type;
    header.DataLength = payload;
    std::uint8_t head[kRequestHeaderSize];
    WriteRequestHeader(header, head);
    const std::uint32_t length = kRequestHeaderSize + payload;
    std::vector<std::uint8_t> frame(4 + length, 0xAB);
    for (int i = 0; i < 4; ++i)
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(frame.data() + 4, head, sizeof head);
    return frame;
}

bool Send(int fd, const std::vector<std::uint8_t>& bytes)
{
    return SendAll(fd, bytes.data(), bytes.size());
}

class ServerRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_delivered.clear();
        g_lines.clear();
        m_run = std::make_unique<CServerRun>(m_collector);
        SetLogLineSink(&CollectLine, nullptr);
        // Failures are traced beside the executable; a day file this test creates is removed again.
        CTraceLog trace;
        trace.SetLogPath(BesideExecutable("trace/test.log").c_str());
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        m_traceFile = trace.DayFileName(local);
        m_traceExisted = std::filesystem::exists(m_traceFile);
        m_traceDirExisted = std::filesystem::exists(trace.LocalDirectory());
    }
    void TearDown() override
    {
        m_run->Stop();
        SetLogLineSink(nullptr, nullptr);
        std::error_code ignored;
        if (!m_traceExisted)
            std::filesystem::remove(m_traceFile, ignored);
        if (!m_traceDirExisted)
            std::filesystem::remove(std::filesystem::path(m_traceFile).parent_path(), ignored); // only if empty
    }

    CCollector m_collector;
    std::unique_ptr<CServerRun> m_run;
    std::string m_traceFile;
    bool m_traceExisted = false;
    bool m_traceDirExisted = false;
};

} // namespace

TEST_F(ServerRunTest, QuestionsAnswersLossesAndStop)
{
    EXPECT_EQ(m_run->Stop(), 1); // nothing runs: nothing logged
    EXPECT_TRUE(g_lines.empty());

    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_EQ(m_run->Start("127.0.0.1", port), 1);
    EXPECT_TRUE(m_run->IsRunning());
    EXPECT_EQ(m_run->Start("127.0.0.1", port), 1); // already running: nothing logged
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::vector<std::string> expected
            = {"开始创建服务器,IP地址:127.0.0.1 端口:" + std::to_string(port) + "...\r\n", "创建服务器成功\r\n"};
        EXPECT_EQ(g_lines, expected);
    }

    // A short message is dropped; the connection may still ask.
    const int a = ConnectLoopback(port, kWaitMs);
    ASSERT_GE(a, 0);
    std::vector<std::uint8_t> shortMessage = {47, 0, 0, 0};
    shortMessage.resize(4 + 47, 0);
    ASSERT_TRUE(Send(a, shortMessage));
    ASSERT_TRUE(WaitFor([] { return CountLines("recv data socket = ") == 1; }));
    ASSERT_TRUE(Send(a, Request(0x01020304, "abc", 2, 5)));
    ASSERT_TRUE(WaitFor([] { return !g_delivered.empty(); }));
    Delivered question;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        question = g_delivered[0];
    }
    EXPECT_EQ(question.message, kArrived);
    EXPECT_EQ(question.id, 0x01020304u);
    EXPECT_EQ(question.type, 2u);
    EXPECT_EQ(question.dataLength, 5u);
    EXPECT_EQ(question.peer, "127.0.0.1");

    // A second question on the same connection is only logged.
    ASSERT_TRUE(Send(a, Request(2, "again", 1, 0)));
    ASSERT_TRUE(WaitFor([] { return CountLines("recv data socket = ") == 3; }));

    AnswerRecord answer {};
    ASSERT_TRUE(BuildAnswerRecord(question.arrived->record, "OK:abc", answer));
    EXPECT_EQ(m_run->SendAnswer(*question.arrived, answer), 1);
    std::uint8_t reply[4 + kAnswerRecordSize] = {};
    ASSERT_EQ(recv(a, reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply[0] | reply[1] << 8, static_cast<int>(kAnswerRecordSize));
    AnswerRecord received {};
    ASSERT_TRUE(ReadAnswerRecord(reply + 4, kAnswerRecordSize, received));
    EXPECT_EQ(received.Id, 0x01020304u);
    EXPECT_STREQ(received.Answer, "OK:abc");

    // A client that never asks leaves nothing; one that asked is reported lost by its question's id.
    const int silent = ConnectLoopback(port, kWaitMs);
    ASSERT_GE(silent, 0);
    close(silent);
    close(a);
    ASSERT_TRUE(WaitFor([] { return g_delivered.size() == 2; }));
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_delivered[1].message, kGone);
        EXPECT_EQ(g_delivered[1].question, question.question);
        EXPECT_EQ(g_delivered[1].socket, question.socket);
        EXPECT_EQ(CountLines("socket lost id = " + std::to_string(question.socket)), 1u);
    }

    // A question still waiting when the server stops leaves the list like a loss.
    const int c = ConnectLoopback(port, kWaitMs);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(Send(c, Request(3, "", 0, 0)));
    ASSERT_TRUE(WaitFor([] { return g_delivered.size() == 3; }));
    EXPECT_EQ(m_run->Stop(), 1);
    EXPECT_FALSE(m_run->IsRunning());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_EQ(g_delivered.size(), 4u);
        EXPECT_EQ(g_delivered[3].message, kGone);
        EXPECT_EQ(g_delivered[3].question, g_delivered[2].question);
        EXPECT_EQ(CountLines("正在停止服务器..."), 1u);
        EXPECT_EQ(g_lines.back(), "停止服务器成功\r\n");
    }

    // Writing on a connection that is gone fails and says so.
    EXPECT_EQ(m_run->SendAnswer(*question.arrived, answer), 0);
    EXPECT_EQ(CountLines("TCPWrite is failed. Error code = "), 1u);
    close(c);
}

TEST_F(ServerRunTest, PortInUseFailsAndAFreePortStillWorks)
{
    auto holder = std::make_unique<CLoopbackListener>(1);
    ASSERT_TRUE(holder->IsListening());

    EXPECT_EQ(m_run->Start("127.0.0.1", holder->Port()), 0);
    EXPECT_FALSE(m_run->IsRunning());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_GE(g_lines.size(), 3u);
        EXPECT_EQ(g_lines[g_lines.size() - 3], "Create server is failed.\n\r\n");
        // The operator reads why, not only that it failed.
        EXPECT_EQ(g_lines[g_lines.size() - 2], "原因: 端口已被占用 (Address already in use)\r\n");
        EXPECT_EQ(g_lines.back(), "创建服务器失败\r\n");
    }
    holder.reset();

    ASSERT_EQ(m_run->Start("127.0.0.1", FreeLoopbackPort()), 1);
    EXPECT_EQ(m_run->Stop(), 1);
}

// Each failed start is followed by its cause; nothing is sent anywhere (binding an address this
// machine does not have fails before any traffic).
TEST_F(ServerRunTest, FailedStartNamesTheCause)
{
    struct Case {
        const char* address;
        std::uint16_t port;
        const char* cause;
    };
    const Case cases[] = {
        {"192.0.2.1", FreeLoopbackPort(), "原因: 本机没有这个地址 (Cannot assign requested address)\r\n"},
        {"127.0.0.1", 0, "原因: 地址或端口无效 (Invalid argument)\r\n"},
        {"", 5000, "原因: 地址或端口无效 (Invalid argument)\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_lines.clear();
        }
        EXPECT_EQ(m_run->Start(c.address, c.port), 0);
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::vector<std::string> expected = {"Create server is failed.\n\r\n", c.cause, "创建服务器失败\r\n"};
        ASSERT_GE(g_lines.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(g_lines.end() - 3, g_lines.end()), expected);
    }
}

TEST(StartFailureCause, WordsForTheCommonCausesAndTheSystemTextForTheRest)
{
    EXPECT_EQ(StartFailureCause(EADDRINUSE), "端口已被占用 (Address already in use)");
    EXPECT_EQ(StartFailureCause(EACCES), "没有使用这个端口的权限 (Permission denied)");
    EXPECT_EQ(StartFailureCause(EMFILE), "Too many open files");
    EXPECT_EQ(StartFailureCause(123456), "error 123456");
}
