// What the page may say, and the answers it may send: the console's refusals first, then the shape
// the page's controls make for each type.
#include "web/PageMessage.h"

#include "relay/RequestType.h"
#include "web/WebPage.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

struct MessageCase {
    const char* json;
    bool valid;
};

class PageMessageParseTest : public testing::TestWithParam<MessageCase> { };

TEST_P(PageMessageParseTest, TakesOnlyTheThreeForms)
{
    EXPECT_EQ(ParsePageMessage(GetParam().json).has_value(), GetParam().valid) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(Cases, PageMessageParseTest,
    testing::Values(MessageCase {R"({"t":"answer","q":"17","text":"10,20"})", true},
        MessageCase {R"({"t":"skip","q":"18446744073709551615"})", true},
        MessageCase {R"({"t":"reject","q":"1"})", true}, MessageCase {R"({"t":"answer","q":"17"})", false}, // no text
        MessageCase {R"({"t":"skip","q":"17","text":"x"})", false}, // a key too many
        MessageCase {R"({"t":"skip","q":"18446744073709551616"})", false}, // beyond 64 bits
        MessageCase {R"({"t":"skip","q":"0"})", false}, MessageCase {R"({"t":"skip","q":17})", false},
        MessageCase {R"({"t":"skip","q":"-1"})", false}, MessageCase {R"({"t":"skip","q":"1e3"})", false},
        MessageCase {R"({"t":"hold","q":"1"})", false}, MessageCase {R"(["skip","1"])", false},
        MessageCase {R"({"t":"answer","q":"1","text":"a\u0000b"})", false},
        MessageCase {R"({"t":"answer","q":"1","text":7})", false}, MessageCase {"{", false}, MessageCase {"", false}));

TEST(PageMessageTest, TheAnswerTextIsBounded)
{
    const std::string inside = R"({"t":"answer","q":"1","text":")" + std::string(kMaxPageAnswerBytes, 'a') + "\"}";
    const std::string beyond = R"({"t":"answer","q":"1","text":")" + std::string(kMaxPageAnswerBytes + 1, 'a') + "\"}";
    ASSERT_TRUE(ParsePageMessage(inside));
    EXPECT_EQ(ParsePageMessage(inside)->text.size(), kMaxPageAnswerBytes);
    EXPECT_FALSE(ParsePageMessage(beyond));
}

struct AnswerCase {
    RequestType type;
    const char* text;
    PageAnswerCheck check;
    const char* sent; // GBK bytes when Ok
};

class PageAnswerTest : public testing::TestWithParam<AnswerCase> { };

TEST_P(PageAnswerTest, ConsoleRefusalsThenTheShapeOfTheType)
{
    std::string answer;
    EXPECT_EQ(CheckPageAnswer(static_cast<std::uint32_t>(GetParam().type), GetParam().text, answer), GetParam().check);
    EXPECT_EQ(answer, GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, PageAnswerTest,
    testing::Values(AnswerCase {RequestType::Coordinate, "10,20", PageAnswerCheck::Ok, "OK:10,20"},
        AnswerCase {RequestType::Coordinate, "", PageAnswerCheck::Empty, ""},
        AnswerCase {RequestType::Coordinate, "10,20,30", PageAnswerCheck::Malformed, ""},
        AnswerCase {RequestType::Coordinate, "123456,1", PageAnswerCheck::Malformed, ""},
        AnswerCase {RequestType::Coordinate, "-1,2", PageAnswerCheck::Malformed, ""},
        AnswerCase {RequestType::DoubleCoordinate, "10,20|30,40", PageAnswerCheck::Ok, "OK:10,20|30,40"},
        AnswerCase {RequestType::DoubleCoordinate, "10,20", PageAnswerCheck::SinglePoint, ""},
        AnswerCase {RequestType::DoubleCoordinate, "10,20|", PageAnswerCheck::Malformed, ""},
        AnswerCase {RequestType::Option, "3", PageAnswerCheck::Ok, "OK:3"},
        AnswerCase {RequestType::Option, "7", PageAnswerCheck::Malformed, ""},
        AnswerCase {RequestType::Option, "", PageAnswerCheck::Empty, ""},
        AnswerCase {RequestType::Other, "abc", PageAnswerCheck::Ok, "OK:abc"},
        AnswerCase {RequestType::Other, "测试", PageAnswerCheck::Ok, "OK:\xB2\xE2\xCA\xD4"},
        AnswerCase {RequestType::Other, "", PageAnswerCheck::Empty, ""},
        AnswerCase {static_cast<RequestType>(9), "1", PageAnswerCheck::Malformed, ""}));

TEST(PageMessageTest, AnAnswerBeyondTheRecordIsRefusedNeverCut)
{
    std::string answer;
    EXPECT_EQ(CheckPageAnswer(2, std::string(252, 'a'), answer), PageAnswerCheck::Ok);
    EXPECT_EQ(answer.size(), 255u);
    EXPECT_EQ(CheckPageAnswer(2, std::string(253, 'a'), answer), PageAnswerCheck::TooLong);
    EXPECT_EQ(CheckPageAnswer(2, std::string(251, 'a') + "测", answer), PageAnswerCheck::TooLong); // 253 GBK bytes
}

TEST(PageMessageTest, TheBrowsersFirstLanguageChoosesTheCaptions)
{
    const std::pair<const char*, const char*> cases[]
        = {{"", "zh"}, {"en-US,en;q=0.9", "en"}, {"zh-CN,zh;q=0.9,en;q=0.8", "zh"}, {"de-DE,en;q=0.9", "zh"},
            {"fr;q=0.5,EN-gb;q=0.8", "en"}, {"en;q=0,zh", "zh"}, {"*", "zh"}, {"en;q=abc", "zh"}};
    for (auto [header, language] : cases)
        EXPECT_EQ(PageLanguage(header), language) << header;
}

} // namespace
} // namespace kx
