// The client library as a client author links it (the static library alone): the requests it
// builds, what it refuses, and whole exchanges with a headless answering server on 127.0.0.1.

#include "kxfaq/client.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xD9};

TEST(ClientLibraryTest, BuildsTheRequestByteForByte)
{
    kxfaq::Question question;
    question.type = static_cast<std::uint32_t>(kxfaq::RequestType::DoubleCoordinate);
    question.frames = {{0xFF, 0xD8, 0xAA, 0xFF, 0xD9}, kJpeg};
    question.delayMs = 200;
    question.id = 0x01020304;
    question.tag = "标签";
    Bytes request;
    ASSERT_EQ(kxfaq::BuildRequest(question, request), kxfaq::Status::Ok);

    const Bytes expected = {
        0x4D, 0x00, 0x00, 0x00, // length 77
        0x04, 0x03, 0x02, 0x01, // Id
        0xB1, 0xEA, 0xC7, 0xA9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // Tag: 标签 in GBK, zero-filled to 32
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, //
        0x03, 0x00, 0x00, 0x00, // Type
        0x1D, 0x00, 0x00, 0x00, // DataLength 29
        0x00, 0x00, 0x00, 0x00, // Reserved
        'K', 'X', 'F', 'Q', 0x02, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, // magic, 2 frames, 200 ms
        0x05, 0x00, 0x00, 0x00, 0xFF, 0xD8, 0xAA, 0xFF, 0xD9, //
        0x04, 0x00, 0x00, 0x00, 0xFF, 0xD8, 0xFF, 0xD9, //
    };
    EXPECT_EQ(request, expected);
}

TEST(ClientLibraryTest, RefusesTagsThatCannotBeSent)
{
    const std::string fifteen = [] {
        std::string s;
        for (int i = 0; i < 15; ++i)
            s += "坐"; // two bytes in GBK
        return s;
    }();
    const struct {
        std::string tag;
        kxfaq::Status status;
    } cases[] = {
        {std::string(31, 't'), kxfaq::Status::Ok}, {fifteen + "a", kxfaq::Status::Ok}, // 31 GBK bytes
        {std::string(32, 't'), kxfaq::Status::BadArguments},
        {fifteen + "坐", kxfaq::Status::BadArguments}, // 32 GBK bytes
        {"\xF0\x9F\x98\x80", kxfaq::Status::BadArguments}, // not in GBK
        {std::string("a\0b", 3), kxfaq::Status::BadArguments}, {"\xFF", kxfaq::Status::BadArguments}, // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        kxfaq::Question question;
        question.tag = c.tag;
        Bytes request;
        std::string error;
        EXPECT_EQ(kxfaq::BuildRequest(question, request, &error), c.status);
        EXPECT_EQ(error.empty(), c.status == kxfaq::Status::Ok) << error;
        const kxfaq::Result refused = kxfaq::Ask("127.0.0.1", 1, question, std::chrono::seconds(1));
        if (c.status != kxfaq::Status::Ok) {
            EXPECT_EQ(refused.status, c.status) << "Ask refuses before it connects";
        }
    }
}

TEST(ClientLibraryTest, ParsesRequestTypesLikeTheCommandLine)
{
    const struct {
        const char* text;
        bool ok;
        std::uint32_t type;
    } cases[] = {{"coordinate", true, 0}, {"option", true, 1}, {"other", true, 2}, {"double", true, 3}, {"7", true, 7},
        {"0x10", true, 16}, {"4294967295", true, 0xFFFFFFFF}, {"4294967296", false, 0}, {"-1", false, 0},
        {"", false, 0}, {"Option", false, 0}, {"3x", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t type = 12345;
        EXPECT_EQ(kxfaq::ParseRequestType(c.text, type), c.ok);
        EXPECT_EQ(type, c.ok ? c.type : 12345u);
    }
}

TEST(ClientLibraryTest, ReportsAnUnusableAddressOrPortAsCannotConnect)
{
    kxfaq::Question question;
    question.frames = {kJpeg};
    const kxfaq::Result named = kxfaq::Ask("station.example", 12345, question, std::chrono::seconds(1));
    EXPECT_EQ(named.status, kxfaq::Status::CannotConnect);
    EXPECT_FALSE(named);
    EXPECT_NE(named.error.find("not an IPv4 address"), std::string::npos) << named.error;

    // A bound socket that does not listen keeps the port ours and refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const kxfaq::Result refused = kxfaq::Ask("localhost", kx::test::LocalPortOf(fd), question, std::chrono::seconds(2));
    ::close(fd);
    EXPECT_EQ(refused.status, kxfaq::Status::CannotConnect);
    EXPECT_STREQ(kxfaq::StatusText(refused.status), "cannot connect");
}

#ifdef KX_FAQ_MOCK_PATH
// The 292-byte answer record a station sends for id, GBK tag and GBK answer text.
Bytes AnswerRecord(std::uint32_t id, const std::string& tagGbk, const std::string& textGbk)
{
    Bytes record(292, 0);
    for (int i = 0; i < 4; ++i)
        record[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    std::memcpy(record.data() + 4, tagGbk.data(), tagGbk.size());
    std::memcpy(record.data() + 36, textGbk.data(), textGbk.size());
    return record;
}

// Every request type against the headless station, each answered by its rule: Id and Tag echoed,
// the whole record exact.
TEST(ClientLibraryTest, GetsByteExactAnswersForEveryRequestType)
{
    const std::uint16_t port = kx::test::FreeLoopbackPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    kx::test::CServerProcess mock(
        {KX_FAQ_MOCK_PATH, "--listen", listen, "--centre", "--option", "3", "--answer", "测试答案"},
        kx::test::ChildEnvironment({}, {}), "listening on " + listen);
    ASSERT_TRUE(mock.Ready());
    Bytes frame;
    ASSERT_EQ(kxfaq::ReadImageFile(KX_CLIENT_TEST_FRAME, frame), kxfaq::Status::Ok); // 41 × 29 pixels

    const std::string answerGbk = "OK:\xB2\xE2\xCA\xD4\xB4\xF0\xB0\xB8";
    const struct {
        std::uint32_t type;
        std::string text; // UTF-8
        std::string textGbk;
    } cases[] = {
        {0, "OK:20,14", "OK:20,14"},
        {1, "OK:3", "OK:3"},
        {2, "OK:测试答案", answerGbk},
        {3, "OK:20,14|20,14", "OK:20,14|20,14"},
        {9, "OK:测试答案", answerGbk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        kxfaq::Question question;
        question.type = c.type;
        question.frames = {frame, kJpeg};
        question.id = 0x1234 + c.type;
        question.tag = "测试demo";
        const kxfaq::Result result = kxfaq::Ask("127.0.0.1", port, question, std::chrono::seconds(10));
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(result.answer.id, question.id);
        EXPECT_EQ(result.answer.tag, "测试demo");
        EXPECT_EQ(result.answer.text, c.text);
        EXPECT_EQ(result.answer.textGbk, c.textGbk);
        EXPECT_EQ(result.answer.record,
            AnswerRecord(question.id,
                "\xB2\xE2\xCA\xD4"
                "demo",
                c.textGbk));
    }
    const kx::test::ChildOutcome end = mock.Stop();
    EXPECT_TRUE(end.Exited(0)) << end.status;
    EXPECT_NE(end.out.find("ended: questions=5 answered=5 not_sent=0"), std::string::npos) << end.out;
}

// A time-out beyond the clock's range (milliseconds::max() for "no time-out of my own") waits for the
// answer; one at or below zero fails without waiting. Neither wraps around.
TEST(ClientLibraryTest, TimeOutsAtTheEndsOfTheRangeNeitherWrapNorFailAtOnce)
{
    const std::uint16_t port = kx::test::FreeLoopbackPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    // The station ends by itself, so that even a wait without a time-out ends.
    kx::test::CServerProcess mock({KX_FAQ_MOCK_PATH, "--listen", listen, "--answer", "done", "--max-seconds", "120"},
        kx::test::ChildEnvironment({}, {}), "listening on " + listen);
    ASSERT_TRUE(mock.Ready());
    kxfaq::Question question;
    question.frames = {kJpeg};
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        milliseconds timeout;
        bool answered;
    } cases[] = {
        {"milliseconds::max()", milliseconds::max(), true},
        {"a thousand years", std::chrono::hours(24 * 365 * 1000), true},
        {"zero", milliseconds(0), false},
        {"milliseconds::min()", milliseconds::min(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kxfaq::Result result = kxfaq::Ask("127.0.0.1", port, question, c.timeout);
        EXPECT_EQ(static_cast<bool>(result), c.answered) << result.error;
        if (c.answered) {
            EXPECT_EQ(result.answer.text, "OK:done");
        } else {
            EXPECT_TRUE(result.status == kxfaq::Status::CannotConnect || result.status == kxfaq::Status::TimedOut)
                << result.error;
        }
    }
    EXPECT_TRUE(mock.Stop().Exited(0));
}
#endif

} // namespace
