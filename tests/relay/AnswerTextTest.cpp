// The answer rules without a GUI, as the headless station applies them: what may be sent for each
// question type and the exact answer text that goes out.

#include "relay/AnswerText.h"

#include <gtest/gtest.h>
#include <string>

using namespace kx;

namespace {

TEST(AnswerTextTest, ChecksTheTextForItsTypeAndPrefixesOk)
{
    const std::string han = "中"; // two bytes in GBK: D6 D0
    std::string han126;
    for (int i = 0; i < 126; ++i)
        han126 += han;
    const struct {
        const char* name;
        std::string text;
        std::uint32_t type;
        AnswerCheck check;
        std::string answer; // GBK
    } cases[] = {
        {"empty", "", 2, AnswerCheck::Empty, ""},
        {"option digit", "3", 1, AnswerCheck::Ok, "OK:3"},
        {"Chinese text", "答案abc", 2, AnswerCheck::Ok,
            "OK:\xB4\xF0\xB0\xB8"
            "abc"},
        {"one point", "10,20", 3, AnswerCheck::SinglePoint, ""},
        {"two points", "10,20|30,40", 3, AnswerCheck::Ok, "OK:10,20|30,40"},
        // 亅 is 81 7C in GBK: its trail byte is no bar.
        {"a trail byte is no bar", "亅", 3, AnswerCheck::SinglePoint, ""},
        {"a bar is only checked for double coordinates", "10,20", 0, AnswerCheck::Ok, "OK:10,20"},
        {"type outside 0 to 3", "x", 9, AnswerCheck::Ok, "OK:x"},
        {"252 bytes fit", std::string(252, 'a'), 2, AnswerCheck::Ok, "OK:" + std::string(252, 'a')},
        {"253 bytes do not", std::string(253, 'a'), 2, AnswerCheck::TooLong, ""},
        {"126 two-byte characters fit", han126, 2, AnswerCheck::Ok,
            [&] {
                std::string gbk = "OK:";
                for (int i = 0; i < 126; ++i)
                    gbk += "\xD6\xD0";
                return gbk;
            }()},
        {"one more byte does not", han126 + "a", 2, AnswerCheck::TooLong, ""},
        {"what GBK cannot hold goes as '?'", "\xF0\x9F\x98\x80", 2, AnswerCheck::Ok, "OK:?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = "stale";
        EXPECT_EQ(PrepareAnswerText(c.text, c.type, answer), c.check);
        EXPECT_EQ(answer, c.answer);
    }
}

} // namespace
