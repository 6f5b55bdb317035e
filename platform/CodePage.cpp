#include "platform/CodePage.h"

#include <cerrno>
#include <iconv.h>

namespace kx {

namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD"; // U+FFFD

// One conversion descriptor per thread and direction: iconv_t keeps state and is not shareable.
class CIconv {
public:
    CIconv(const char* to, const char* from)
        : m_cd(iconv_open(to, from))
    {
    }
    ~CIconv()
    {
        if (m_cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_cd);
    }
    CIconv(const CIconv&) = delete;
    CIconv& operator=(const CIconv&) = delete;

    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Handle() const { return m_cd; }

private:
    iconv_t m_cd;
};

// glibc names code page 936 "GBK"; "CP936" is the fallback alias on other builds.
iconv_t OpenPair(CIconv& primary, CIconv& fallback)
{
    if (primary.IsOpen())
        return primary.Handle();
    return fallback.IsOpen() ? fallback.Handle() : reinterpret_cast<iconv_t>(-1);
}

iconv_t GbkToUtf8Handle()
{
    thread_local CIconv gbk("UTF-8", "GBK");
    thread_local CIconv cp936("UTF-8", "CP936");
    return OpenPair(gbk, cp936);
}

iconv_t Utf8ToGbkHandle()
{
    thread_local CIconv gbk("GBK", "UTF-8");
    thread_local CIconv cp936("CP936", "UTF-8");
    return OpenPair(gbk, cp936);
}

// Length of the UTF-8 sequence that starts with lead (1 for a byte that cannot start one).
std::size_t Utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

// Bytes to skip at an unconvertible UTF-8 position: the whole sequence when its
// continuation bytes are present, else only the bytes that belong to it.
std::size_t Utf8SkipLength(const char* in, std::size_t left)
{
    std::size_t want = Utf8SequenceLength(static_cast<unsigned char>(in[0]));
    std::size_t n = 1;
    while (n < want && n < left && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

enum class Direction { FromGbk, ToGbk };

void AppendConverted(std::string_view input, Direction direction, std::string& out)
{
    if (input.empty())
        return;
    iconv_t cd = direction == Direction::FromGbk ? GbkToUtf8Handle() : Utf8ToGbkHandle();
    const std::string_view replacement = direction == Direction::FromGbk ? kReplacementUtf8 : "?";
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter on this system: keep ASCII, mark everything else.
        for (char c : input)
            out += (static_cast<unsigned char>(c) < 0x80) ? std::string_view(&c, 1) : replacement;
        return;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);

    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    char chunk[1024];
    while (inLeft > 0) {
        char* dst = chunk;
        std::size_t dstLeft = sizeof chunk;
        std::size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
        int error = errno;
        out.append(chunk, static_cast<std::size_t>(dst - chunk));
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (error == E2BIG)
            continue;
        // EILSEQ (invalid or unrepresentable) or EINVAL (truncated at the end).
        out += replacement;
        std::size_t skip = direction == Direction::FromGbk ? 1 : Utf8SkipLength(in, inLeft);
        if (error == EINVAL && direction == Direction::FromGbk)
            skip = inLeft < 1 ? inLeft : 1;
        in += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

} // namespace

std::string GbkToUtf8(std::string_view gbk)
{
    std::string out;
    AppendConverted(gbk, Direction::FromGbk, out);
    return out;
}

void AppendGbkAsUtf8(std::string_view gbk, std::string& out)
{
    AppendConverted(gbk, Direction::FromGbk, out);
}

void AppendUtf8AsGbk(std::string_view utf8, std::string& out)
{
    AppendConverted(utf8, Direction::ToGbk, out);
}

std::string Utf8ToGbk(std::string_view utf8)
{
    std::string out;
    AppendConverted(utf8, Direction::ToGbk, out);
    return out;
}

std::size_t GbkLength(std::string_view utf8)
{
    return Utf8ToGbk(utf8).size();
}

std::size_t GbkPrefixLength(std::string_view gbk, std::size_t maxBytes)
{
    std::size_t limit = maxBytes < gbk.size() ? maxBytes : gbk.size();
    std::size_t pos = 0;
    while (pos < limit) {
        unsigned char lead = static_cast<unsigned char>(gbk[pos]);
        // 0x81..0xFE open a two-byte character; everything else stands alone.
        std::size_t width = (lead >= 0x81 && lead <= 0xFE) ? 2 : 1;
        if (pos + width > limit)
            break;
        pos += width;
    }
    return pos;
}

} // namespace kx
