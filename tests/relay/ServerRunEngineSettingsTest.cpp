// The server run hands its engine settings to the engine it makes: a question it keeps counts
// against the memory limit until its connection ends, the limit is told in the event log once, and
// an answered connection is closed after the answered linger.
#include "Socket/EngineSettings.h"
#include "relay/AnswerRecord.h"
#include "relay/LogLine.h"
#include "relay/RequestHeader.h"
#include "relay/ServerRun.h"
#include "relay/QuestionSink.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PollUntil.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000;
constexpr std::uint32_t kMiB = 1024 * 1024;

std::mutex g_mutex;
std::vector<QuestionId> g_listed; // every question that arrived; guarded by g_mutex
std::map<QuestionId, QuestionPtr> g_waiting; // kept until its client leaves; guarded by g_mutex
int g_gone = 0; // guarded by g_mutex

// Keeps each question (and so the charge of its bytes) until its client leaves, as the list keeps a
// question waiting for the operator.
class CCounter : public CQuestionSink {
public:
    bool Arrived(QuestionPtr question) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_listed.push_back(question->id);
        g_waiting[question->id] = std::move(question);
        return true;
    }
    void Gone(QuestionId id) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_waiting.erase(id);
        ++g_gone;
    }
};
std::vector<std::string> g_lines; // guarded by g_mutex

void CollectLine(void*, char* line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.emplace_back(line);
    std::free(line);
}

std::size_t Listed()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_listed.size();
}

std::size_t LinesStartingWith(const std::string& prefix)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::size_t n = 0;
    for (const std::string& line : g_lines)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A request whose payload is `payload` bytes of 0xAB; client `id`.
std::vector<std::uint8_t> Request(std::uint32_t id, std::uint32_t payload)
{
    RequestHeader header {};
    header.Id = id;
    header.DataLength = payload;
    const std::uint32_t length = kRequestHeaderSize + payload;
    std::vector<std::uint8_t> frame(4 + length, 0xAB);
    std::memcpy(frame.data(), &length, 4);
    std::uint8_t head[kRequestHeaderSize];
    WriteRequestHeader(header, head);
    std::memcpy(frame.data() + 4, head, sizeof head);
    return frame;
}

class ServerRunEngineSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_listed.clear();
        g_waiting.clear();
        g_gone = 0;
        g_lines.clear();
        SetLogLineSink(&CollectLine, nullptr);
    }
    void TearDown() override
    {
        m_run.Stop();
        for (int fd : m_clients)
            close(fd);
        g_listed.clear();
        g_waiting.clear();
        SetLogLineSink(nullptr, nullptr);
    }
    bool Start(const EngineSettings& settings)
    {
        m_run.SetEngineSettings(settings);
        m_port = FreeLoopbackPort();
        return m_port != 0 && m_run.Start("127.0.0.1", m_port) == 1;
    }
    // A client that sent `bytes` (all, or as many as the station takes while it is not read).
    int Client(const std::vector<std::uint8_t>& bytes, std::size_t send)
    {
        const int fd = ConnectLoopback(m_port, kWaitMs);
        if (fd >= 0) {
            m_clients.push_back(fd);
            if (!SendAll(fd, bytes.data(), send))
                return -1;
        }
        return fd;
    }

    CCounter m_counter;
    CServerRun m_run {m_counter};
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
};

TEST_F(ServerRunEngineSettingsTest, KeptQuestionsCountAgainstTheMemoryLimitWhichIsLoggedOnce)
{
    EngineSettings settings;
    settings.memoryLimitBytes = 32 * kMiB; // 28 MiB for questions above 1 MiB
    ASSERT_TRUE(Start(settings));
    constexpr int kFit = 14;
    const auto question = Request(1, 2 * kMiB - kRequestHeaderSize);
    for (int i = 0; i < kFit; ++i) {
        ASSERT_GE(Client(question, question.size()), 0) << i;
        ASSERT_TRUE(PollUntil([&] { return Listed() == static_cast<std::size_t>(i + 1); }, kWaitMs)) << i;
    }
    // Two more wait while the others are kept; their clients send only the start.
    ASSERT_GE(Client(question, 4096), 0);
    ASSERT_GE(Client(question, 4096), 0);
    const std::string line = "题目占用的内存已达上限32MB,新题目等待内存释放后再接收";
    EXPECT_TRUE(PollUntil([&] { return LinesStartingWith(line) == 1; }, kWaitMs));

    // A client that leaves takes its question's memory along: one waiting question is read (the one
    // whose start the station took first), while the other stays unread.
    close(m_clients.front());
    m_clients.erase(m_clients.begin());
    std::size_t sent[2] = {4096, 4096};
    EXPECT_TRUE(PollUntil(
        [&] {
            for (int k = 0; k < 2; ++k) {
                const ssize_t n = send(m_clients[kFit - 1 + k], question.data() + sent[k], question.size() - sent[k],
                    MSG_DONTWAIT | MSG_NOSIGNAL);
                sent[k] += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
            return Listed() == kFit + 1;
        },
        kWaitMs));
    EXPECT_EQ(LinesStartingWith(line), 1u);
}

TEST_F(ServerRunEngineSettingsTest, AnAnsweredConnectionIsClosedAfterTheLinger)
{
    EngineSettings settings;
    settings.answeredLingerMs = 200;
    ASSERT_TRUE(Start(settings));
    const int client = Client(Request(7, 10), Request(7, 10).size());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(PollUntil([&] { return Listed() == 1; }, kWaitMs));
    QuestionPtr asked;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        asked = g_waiting.at(g_listed[0]);
    }
    AnswerRecord answer {};
    ASSERT_TRUE(BuildAnswerRecord(asked->record, "OK:1", answer));
    ASSERT_EQ(m_run.SendAnswer(*asked, answer), 1);
    std::uint8_t reply[4 + kAnswerRecordSize];
    ASSERT_TRUE(RecvAll(client, reply, sizeof reply));
    pollfd end {client, POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, kWaitMs), 1);
    char byte;
    EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_TRUE(PollUntil(
        [] {
            std::lock_guard<std::mutex> lock(g_mutex);
            return g_gone == 1;
        },
        kWaitMs));
}

} // namespace
