#include "platform/CodePage.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

struct Pair {
    const char* utf8;
    std::string gbk;
};

TEST(CodePageTest, RoundTripsKnownTexts)
{
    const Pair cases[] = {
        {"", ""},
        {"OK:10,20|30,40", "OK:10,20|30,40"},
        {"坐标", "\xD7\xF8\xB1\xEA"},
        {"a双坐标b",
            "a\xCB\xAB\xD7\xF8\xB1\xEA"
            "b"},
        {"选项其它", "\xD1\xA1\xCF\xEE\xC6\xE4\xCB\xFC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(kx::Utf8ToGbk(c.utf8), c.gbk);
        EXPECT_EQ(kx::GbkToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(kx::GbkLength(c.utf8), c.gbk.size());
    }
}

TEST(CodePageTest, LongTextCrossesConversionChunks)
{
    std::string utf8;
    for (int i = 0; i < 3000; ++i)
        utf8 += "图a";
    std::string gbk = kx::Utf8ToGbk(utf8);
    EXPECT_EQ(gbk.size(), 9000u);
    EXPECT_EQ(kx::GbkToUtf8(gbk), utf8);
}

TEST(CodePageTest, InvalidGbkBecomesReplacementCharacter)
{
    const struct {
        std::string gbk;
        const char* utf8;
    } cases[] = {
        {"\x81", "\xEF\xBF\xBD"}, // lead byte cut off at the end
        {std::string("ab\xD7"), "ab\xEF\xBF\xBD"},
        {"\x81\x20x", "\xEF\xBF\xBD x"}, // invalid trail byte is kept as ASCII
        {"\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.gbk));
        EXPECT_EQ(kx::GbkToUtf8(c.gbk), std::string(c.utf8));
    }
    // An embedded NUL is a character like any other.
    EXPECT_EQ(kx::GbkToUtf8(std::string("\xD7\xF8\0z", 4)), std::string("坐\0z", 5));
}

TEST(CodePageTest, InvalidOrUnmappableUtf8BecomesQuestionMark)
{
    const struct {
        std::string utf8;
        std::string gbk;
    } cases[] = {
        {"\xC3", "?"}, // truncated two-byte sequence
        {"\xE5\x9D", "?"}, // truncated three-byte sequence
        {"a\xFF"
         "b",
            "a?b"},
        {"\xE5\x9D"
         "b",
            "?b"}, // truncated inside the text
        {"x\xF0\x9F\x98\x80y", "x?y"}, // emoji: not in GBK
        {"\xED\xA0\x80", "?"}, // encoded surrogate: one sequence, one mark
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(kx::Utf8ToGbk(c.utf8), c.gbk);
        EXPECT_EQ(kx::GbkLength(c.utf8), c.gbk.size());
    }
}

TEST(CodePageTest, PrefixNeverCutsACharacter)
{
    const std::string gbk = "a\xD7\xF8\xB1\xEA"; // a坐标
    const std::size_t expected[] = {0, 1, 1, 3, 3, 5, 5, 5};
    for (std::size_t max = 0; max < std::size(expected); ++max)
        EXPECT_EQ(kx::GbkPrefixLength(gbk, max), expected[max]) << "max " << max;
    EXPECT_EQ(kx::GbkPrefixLength("\x81", 1), 0u); // a lone lead byte is not a whole character
}

TEST(CodePageTest, ThreadsConvertIndependently)
{
    auto work = [] {
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(kx::GbkToUtf8(kx::Utf8ToGbk("双坐标")), "双坐标");
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
}

} // namespace
