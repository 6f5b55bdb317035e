// kx_faq_mock: its command line, the rules that answer each question type, and the program itself
// answering real clients on 127.0.0.1 (only the client that asked, delays that hold up nothing
// else, questions no rule answers left waiting, a time limit, and its refusals).

#include "kxfaq/client.h"
#include "relay/ImageContainer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FlatJpeg.h"
#include "tests/support/LoopbackSocket.h"
#include "tools/mock/MockArguments.h"
#include "tools/mock/MockRules.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kx;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool Parse(const std::vector<const char*>& args, MockArguments& arguments, std::string& error)
{
    std::vector<const char*> argv = {"kx_faq_mock"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ParseMockArguments(static_cast<int>(argv.size()), argv.data(), arguments, error);
}

TEST(MockArgumentsTest, TakesEachOptionAndRefusesWhatCannotBeServed)
{
    MockArguments arguments;
    std::string error;
    ASSERT_TRUE(Parse({}, arguments, error)) << error;
    EXPECT_EQ(arguments, (MockArguments {"127.0.0.1", 12345, "", 0, false, 0, 0, false}));

    ASSERT_TRUE(Parse({"--listen", "127.0.0.2:2000", "--answer", "好的", "--option=6", "--centre", "--delay", "250",
                          "--max-seconds=30"},
        arguments, error))
        << error;
    EXPECT_EQ(arguments, (MockArguments {"127.0.0.2", 2000, "OK:\xBA\xC3\xB5\xC4", 6, true, 250, 30, false}));

    ASSERT_TRUE(Parse({"--memory-limit-mb", "32"}, arguments, error)) << error;
    EXPECT_EQ(arguments.memoryLimitMb, 32u);
    ASSERT_TRUE(Parse({"--memory-limit-mb=1048576"}, arguments, error)) << error;
    EXPECT_EQ(arguments.memoryLimitMb, 1048576u);

    ASSERT_TRUE(Parse({"--listen=localhost:80", "--answer", std::string(252, 'a').c_str()}, arguments, error));
    EXPECT_EQ(arguments.address, "127.0.0.1");
    EXPECT_EQ(arguments.answerGbk.size(), 255u);
    ASSERT_TRUE(Parse({"--centre", "--help", "--bogus"}, arguments, error));
    EXPECT_TRUE(arguments.help);

    const std::string tooLong(253, 'a');
    const struct {
        std::vector<const char*> args;
        const char* error;
    } refused[] = {
        {{"--listen", "127.0.0.1"}, "--listen needs"},
        {{"--listen", "station.example:12345"}, "--listen needs"},
        {{"--listen", "127.0.0.1:0"}, "--listen needs"},
        {{"--listen", "127.0.0.1:65536"}, "--listen needs"},
        {{"--answer", ""}, "--answer needs a text"},
        {{"--answer", tooLong.c_str()}, "longer than 252 bytes"},
        {{"--answer", "\xF0\x9F\x98\x80"}, "cannot be written in GBK"},
        {{"--option", "0"}, "--option needs a number from 1 to 6"},
        {{"--option", "7"}, "--option needs a number from 1 to 6"},
        {{"--option", "+3"}, "--option needs a number from 1 to 6"},
        {{"--delay", "-1"}, "--delay needs"},
        {{"--delay", "86400001"}, "--delay needs"},
        {{"--max-seconds", "0"}, "--max-seconds needs"},
        {{"--max-seconds", "1.5"}, "--max-seconds needs"},
        {{"--memory-limit-mb", "31"}, "--memory-limit-mb needs a number of MiB from 32 to 1048576"},
        {{"--memory-limit-mb", "1048577"}, "--memory-limit-mb needs"},
        {{"--memory-limit-mb", "0"}, "--memory-limit-mb needs"},
        {{"--centre=yes"}, "--centre takes no value"},
        {{"--answer"}, "missing value for --answer"},
        {{"--port", "1"}, "unknown option --port"},
        {{"extra"}, "unexpected argument extra"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.error);
        error.clear();
        EXPECT_FALSE(Parse(c.args, arguments, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(MockArgumentsTest, ThePoolsOptionsGoTogether)
{
    MockArguments arguments;
    std::string error;
    ASSERT_TRUE(Parse({"--pool", "127.0.0.1:6379", "--name", "desk-1", "--desk-only", "--pool-name=hall",
                          "--claim-seconds", "5", "--answer", "x"},
        arguments, error))
        << error;
    EXPECT_TRUE(arguments.pool && arguments.deskOnly && !arguments.frontOnly);
    EXPECT_EQ(arguments.poolServer, (PoolEndpoint {"127.0.0.1", 6379}));
    EXPECT_EQ(arguments.stationName, "desk-1");
    EXPECT_EQ(arguments.poolName, "hall");
    EXPECT_EQ(arguments.claimSeconds, 5);
    ASSERT_TRUE(Parse({"--pool-sentinels", "127.0.0.1:26379,127.0.0.1:26380", "--pool-master", "m", "--front-only",
                          "--listen", "127.0.0.1:2000"},
        arguments, error))
        << error;
    EXPECT_EQ(arguments.poolSentinels.size(), 2u);
    EXPECT_TRUE(arguments.frontOnly);
    EXPECT_EQ(arguments.port, 2000);

    const struct {
        std::vector<const char*> args;
        const char* error;
    } refused[] = {
        {{"--desk-only"}, "need --pool"},
        {{"--name", "a"}, "need --pool"},
        {{"--pool", "127.0.0.1"}, "--pool needs HOST:PORT"},
        {{"--pool", "127.0.0.1:1", "--desk-only", "--front-only", "--name", "a"}, "exclude each other"},
        {{"--pool", "127.0.0.1:1", "--desk-only", "--name", "a", "--listen", "127.0.0.1:2"}, "no --listen"},
        {{"--pool", "127.0.0.1:1", "--desk-only"}, "--desk-only needs --name"},
        {{"--pool", "127.0.0.1:1", "--name", "two words"}, "--name needs"},
        {{"--pool", "127.0.0.1:1", "--pool-name", "a:b"}, "--pool-name needs"},
        {{"--pool", "127.0.0.1:1", "--claim-seconds", "1"}, "--claim-seconds needs"},
        {{"--pool-sentinels", "127.0.0.1:1"}, "needs --pool-master"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.error);
        error.clear();
        EXPECT_FALSE(Parse(c.args, arguments, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// A payload of frames, each a flat JPEG of the given size or, with width 0, bytes that are none.
Bytes Container(const std::vector<std::pair<int, int>>& sizes)
{
    std::vector<Bytes> frames;
    for (const auto& [width, height] : sizes)
        frames.push_back(width > 0 ? test::FlatJpeg(width, height, 0x336699) : Bytes {'n', 'o', 'n', 'e'});
    return BuildImageContainer(100, frames);
}

TEST(MockRulesTest, AnswersEachTypeByItsRuleElseByTheTextElseLeavesItWaiting)
{
    const Bytes picture = Container({{64, 48}, {10, 10}}); // only the first frame counts
    const Bytes odd = Container({{101, 7}});
    const Bytes noJpeg = Container({{0, 0}});
    const Bytes noFrames = BuildImageContainer(100, {});
    const Bytes notContainer = {'J', 'P', 'E', 'G'};
    struct Case {
        const char* name;
        std::vector<const char*> rules;
        std::uint32_t type;
        const Bytes* payload;
        const char* answer; // GBK; nullptr: left waiting
        const char* reason; // part of the reason it waits
    };
    const Case cases[] = {
        {"centre of a coordinate question", {"--centre"}, 0, &picture, "OK:32,24", nullptr},
        {"centre of an odd size", {"--centre"}, 0, &odd, "OK:50,3", nullptr},
        {"centre twice for a double", {"--centre"}, 3, &picture, "OK:32,24|32,24", nullptr},
        {"no JPEG size and no text", {"--centre"}, 0, &noJpeg, nullptr, "--centre found no JPEG size"},
        {"no frames", {"--centre"}, 3, &noFrames, nullptr, "--centre found no JPEG size"},
        {"no container", {"--centre"}, 0, &notContainer, nullptr, "--centre found no JPEG size"},
        {"no JPEG size falls back to the text", {"--centre", "--answer", "x"}, 0, &noJpeg, "OK:x", nullptr},
        {"centre leaves an option question", {"--centre"}, 1, &picture, nullptr, "no rule answers 选项 questions"},
        {"centre with an option rule", {"--centre", "--option", "2"}, 1, &picture, "OK:2", nullptr},
        {"option rule", {"--option", "5"}, 1, &notContainer, "OK:5", nullptr},
        {"option rule leaves other questions", {"--option", "5"}, 2, &picture, nullptr, "no rule answers 其它"},
        {"text for every type", {"--answer", "bench"}, 3, &picture, "OK:bench", nullptr},
        {"text for a type outside 0 to 3", {"--answer", "答"}, 9, &picture, "OK:\xB4\xF0", nullptr},
        {"text after the type's own rule", {"--answer", "x", "--option", "1"}, 1, &picture, "OK:1", nullptr},
        {"text when centre has no coordinate to give", {"--centre", "--answer", "t"}, 2, &picture, "OK:t", nullptr},
        {"no rule at all", {}, 0, &picture, nullptr, "no rule answers 坐标 questions"},
        {"unnamed type without a rule", {"--centre"}, 7, &picture, nullptr, "no rule answers 类型7 questions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockArguments arguments;
        std::string error;
        ASSERT_TRUE(Parse(c.rules, arguments, error)) << error;
        // An exact-size copy, so the sanitizers see any read past the payload.
        Bytes payload(*c.payload);
        payload.shrink_to_fit();
        const MockDecision decision = DecideMockAnswer(arguments, c.type, payload.data(), payload.size());
        EXPECT_EQ(decision.answered, c.answer != nullptr);
        EXPECT_EQ(decision.answerGbk, c.answer ? c.answer : "");
        if (c.reason) {
            EXPECT_NE(decision.waitReason.find(c.reason), std::string::npos) << decision.waitReason;
        } else {
            EXPECT_EQ(decision.waitReason, "");
        }
    }
}

std::string ListeningLine(std::uint16_t port)
{
    return "listening on 127.0.0.1:" + std::to_string(port);
}

// The mock as a running program on a free port of 127.0.0.1 with the given rules.
class MockProcessTest : public ::testing::Test {
protected:
    void StartMock(std::vector<std::string> rules)
    {
        m_port = test::FreeLoopbackPort();
        std::vector<std::string> argv = {KX_FAQ_MOCK_PATH, "--listen", "127.0.0.1:" + std::to_string(m_port)};
        argv.insert(argv.end(), rules.begin(), rules.end());
        m_mock = std::make_unique<test::CServerProcess>(argv, test::ChildEnvironment({}, {}), ListeningLine(m_port));
        ASSERT_TRUE(m_mock->Ready()) << m_mock->Output();
    }

    // A connection that has sent its question and not yet read an answer; -1 on failure.
    int Send(const kxfaq::Question& question)
    {
        Bytes request;
        if (kxfaq::BuildRequest(question, request) != kxfaq::Status::Ok)
            return -1;
        const int fd = test::ConnectLoopback(m_port);
        if (fd >= 0 && !test::SendAll(fd, request.data(), request.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::uint16_t m_port = 0;
    std::unique_ptr<test::CServerProcess> m_mock;
};

// The 292-byte answer record for id, GBK tag and GBK text, with its length prefix.
Bytes FramedAnswer(std::uint32_t id, const std::string& tagGbk, const std::string& textGbk)
{
    Bytes framed(4 + 292, 0);
    framed[0] = 0x24;
    framed[1] = 0x01;
    for (int i = 0; i < 4; ++i)
        framed[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    std::memcpy(framed.data() + 8, tagGbk.data(), tagGbk.size());
    std::memcpy(framed.data() + 40, textGbk.data(), textGbk.size());
    return framed;
}

// All questions are open at once; each connection gets its own answer by its type's rule, after the
// delay, and each gets one line.
TEST_F(MockProcessTest, AnswersEveryQuestionOnItsOwnConnectionByItsRule)
{
    StartMock({"--centre", "--option", "4", "--answer", "好的", "--delay", "50"});
    const struct {
        std::uint32_t type;
        const char* answer; // GBK
        const char* line;
    } cases[] = {
        {0, "OK:40,15", "type=0(坐标) answer=OK:40,15"},
        {1, "OK:4", "type=1(选项) answer=OK:4"},
        {2, "OK:\xBA\xC3\xB5\xC4", "type=2(其它) answer=OK:好的"},
        {3, "OK:40,15|40,15", "type=3(双坐标) answer=OK:40,15|40,15"},
        {12, "OK:\xBA\xC3\xB5\xC4", "type=12(类型12) answer=OK:好的"},
    };
    std::vector<int> connections;
    for (const auto& c : cases) {
        kxfaq::Question question;
        question.type = c.type;
        question.frames = {test::FlatJpeg(80, 30, 0xffffff), test::FlatJpeg(8, 8, 0)};
        question.id = 0xA000 + c.type;
        question.tag = "测试" + std::to_string(c.type);
        connections.push_back(Send(question));
        ASSERT_GE(connections.back(), 0);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].type);
        Bytes got(4 + 292);
        EXPECT_TRUE(test::RecvAll(connections[i], got.data(), got.size()));
        close(connections[i]);
        const std::string tag = "\xB2\xE2\xCA\xD4" + std::to_string(cases[i].type);
        EXPECT_EQ(got, FramedAnswer(0xA000 + cases[i].type, tag, cases[i].answer));
        EXPECT_TRUE(m_mock->WaitForOutput(cases[i].line)) << m_mock->Output();
    }
    const test::ChildOutcome end = m_mock->Stop();
    EXPECT_TRUE(end.Exited(0)) << end.status;
    EXPECT_NE(end.out.find("id=0x0000a001 tag=\"测试1\""), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("client=127.0.0.1 socket="), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("ended: questions=5 answered=5 not_sent=0 waiting=0 unanswered=0"), std::string::npos)
        << end.out;
}

// A question waiting out a long delay holds up nothing: a later question is judged at once, and a
// client that leaves during the delay takes its question along. A station that slept through the
// delay would print neither line within the bound, whichever question it read first.
TEST_F(MockProcessTest, ADelayedAnswerHoldsUpNoOtherQuestion)
{
    StartMock({"--option", "1", "--delay", "600000"});
    kxfaq::Question question;
    question.frames = {{0xFF, 0xD8, 0xFF, 0xD9}};
    question.type = 1;
    question.id = 1;
    const int delayed = Send(question);
    ASSERT_GE(delayed, 0);
    question.type = 2;
    question.id = 2;
    const int waiting = Send(question);
    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(
        m_mock->WaitForOutput("id=0x00000002 tag=\"\" type=2(其它) left waiting: no rule answers 其它 questions"))
        << m_mock->Output();
    close(delayed);
    EXPECT_TRUE(m_mock->WaitForOutput("id=0x00000001 tag=\"\" type=1(选项) gone before its answer"))
        << m_mock->Output();
    close(waiting);
    const test::ChildOutcome end = m_mock->Stop();
    EXPECT_TRUE(end.Exited(0)) << end.status;
    EXPECT_NE(end.out.find("ended: questions=2 answered=0 not_sent=0 waiting=1 unanswered=1"), std::string::npos)
        << end.out;
}

// --max-seconds ends the mock by itself; a question still waiting then sees its connection end, as
// when the station stops.
TEST_F(MockProcessTest, EndsAfterMaxSecondsAndClosesWaitingConnections)
{
    StartMock({"--max-seconds", "1"});
    kxfaq::Question question;
    question.frames = {{0xFF, 0xD8, 0xFF, 0xD9}};
    const kxfaq::Result result = kxfaq::Ask("127.0.0.1", m_port, question, std::chrono::seconds(60));
    EXPECT_EQ(result.status, kxfaq::Status::ClosedWithoutAnswer) << result.error;
    const test::ChildOutcome end = m_mock->Stop();
    EXPECT_TRUE(end.Exited(0)) << end.status;
    EXPECT_NE(end.out.find("type=0(坐标) left waiting: no rule answers 坐标 questions"), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("ended: questions=1 answered=0 not_sent=0 waiting=1 unanswered=0"), std::string::npos)
        << end.out;
}

TEST(MockProgramTest, HelpRefusalsAndAPortInUse)
{
    const test::CLoopbackListener holder;
    ASSERT_TRUE(holder.IsListening());
    const std::string held = "127.0.0.1:" + std::to_string(test::LocalPortOf(holder.Fd()));
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--help"}, 0, "usage: kx_faq_mock [--listen ADDRESS:PORT]", ""},
        {{"--option", "9"}, 2, "", "kx_faq_mock: --option needs a number from 1 to 6: 9\nusage:"},
        {{"--listen", held}, 1, "", "kx_faq_mock: cannot listen on " + held},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {KX_FAQ_MOCK_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test::ChildOutcome outcome = test::RunChild(argv, test::ChildEnvironment({}, {}));
        EXPECT_TRUE(outcome.Exited(c.code)) << outcome.status << outcome.err;
        EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
        EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
        if (c.code != 0) {
            EXPECT_EQ(outcome.out.find("usage"), std::string::npos) << "refusals go to stderr";
        }
    }
}

} // namespace
