/*
 * Checks the crash report writer by running each writing call against an unnamed temporary file
 * and reading back the raw bytes, which are compared with UTF-16LE encodings built by Utf16Le. The
 * cases cover UTF-8 conversion with replacement of malformed sequences, upper-case hex with a
 * minimum width, and text longer than the writer's buffer.
 */
#include "crash/ReportWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Runs fill on a writer aimed at an unnamed temporary file and returns the UTF-16LE bytes it wrote.
template<typename Fill> std::string Written(Fill fill)
{
    // O_TMPFILE makes a file with no name in /tmp, so nothing is left once fd is closed; if no
    // such file can be made, the returned text matches no expected bytes and the case fails.
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return "no temporary file";
    auto writer = std::make_unique<kx::CReportWriter>();
    writer->Begin(fd);
    fill(*writer);
    // Flush comes before the reads so that bytes the writer still holds are in the file when it is
    // read back.
    writer->Flush();
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    off_t at = 0;
    // pread from offset zero reads the file from its start, whatever position the writes left the
    // descriptor at.
    while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
        bytes.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    close(fd);
    return bytes;
}

std::string Utf16Le(std::u16string_view text)
{
    std::string bytes;
    for (char16_t unit : text) {
        // Each UTF-16 unit becomes its low byte, then its high byte: u'答' (0x7B54) gives 0x54,
        // then 0x7B.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

TEST(ReportWriterTest, Utf8BecomesUtf16LeAndBadBytesBecomeReplacementCharacters)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"Call stack:\n", u"Call stack:\n"},
        {"\xE7\xAD\x94\xE9\xA2\x98\xE5\x99\xA8", u"答题器"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // beyond the BMP: a surrogate pair
        {"a\xFFz", u"a\uFFFDz"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"}, // overlong
        {"\xED\xA0\x80", u"\uFFFD"}, // an encoded surrogate
        {"\xE7\xAD", u"\uFFFD"}, // cut short at the end
        {"\xE7\xAD"
         "x",
            u"\uFFFDx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written([&](kx::CReportWriter& w) { w.Utf8(c.utf8.c_str()); }), Utf16Le(c.utf16)) << c.utf8;
}

TEST(ReportWriterTest, HexHasUpperCaseDigitsAndAtLeastTheWidthAsked)
{
    struct Case {
        uint64_t value;
        int digits;
        std::u16string text;
    };
    const Case cases[] = {
        {0xC0000005, 8, u"C0000005"},
        {0x5, 2, u"05"},
        {0x1AB, 2, u"1AB"},
        {0, 4, u"0000"},
        {0, 0, u"0"},
        {0x7FFDDEADBEEF, 16, u"00007FFDDEADBEEF"},
        {UINT64_MAX, 16, u"FFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Written([&](kx::CReportWriter& w) { w.Hex(c.value, c.digits); }), Utf16Le(c.text)) << c.value;
}

TEST(ReportWriterTest, TextLongerThanTheBufferArrivesWhole)
{
    std::string line(100000, 'x');
    std::string bytes = Written([&](kx::CReportWriter& w) {
        w.Text(line.c_str());
        w.Utf8("\xE8\xB0\xA2", 3);
    });
    // 100000 'x' take two bytes each and the three-byte UTF-8 character one UTF-16 unit, so 200000
    // + 2 = 200002 bytes.
    ASSERT_EQ(bytes.size(), 2 * line.size() + 2);
    EXPECT_EQ(bytes.substr(0, 4), std::string("x\0x\0", 4));
    EXPECT_EQ(bytes.substr(bytes.size() - 2), Utf16Le(u"谢"));
}

} // namespace
