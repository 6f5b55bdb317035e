#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Conversion between the wire's 8-bit texts (GBK, code page 936) and the program's UTF-8.
// All functions: any thread; they never throw on bad input (only std::bad_alloc can escape).
namespace kx {

// GBK bytes to UTF-8. Each byte that does not start a valid GBK character (a stray trail
// byte, a lead byte with an invalid or missing trail byte) becomes U+FFFD; the byte after
// an invalid lead byte is read again on its own, so ASCII is never swallowed.
std::string GbkToUtf8(std::string_view gbk);
// The same, appended to `out`: a caller that keeps `out` from text to text takes no new memory.
void AppendGbkAsUtf8(std::string_view gbk, std::string& out);

// UTF-8 to GBK bytes. Each character that GBK cannot hold and each invalid or truncated
// UTF-8 sequence becomes one '?'.
std::string Utf8ToGbk(std::string_view utf8);
// The same, appended to `out`.
void AppendUtf8AsGbk(std::string_view utf8, std::string& out);

// Number of GBK bytes that Utf8ToGbk(utf8) yields.
std::size_t GbkLength(std::string_view utf8);

// Length of the longest prefix of gbk, at most maxBytes long, that ends on a character
// boundary: a two-byte character is never cut in half.
std::size_t GbkPrefixLength(std::string_view gbk, std::size_t maxBytes);

// A fixed GBK field of a wire record (a tag, an address, an answer) up to its first NUL, or all of
// it when it holds none, as UTF-8.
template<std::size_t N> std::string GbkFieldToUtf8(const char (&field)[N])
{
    std::size_t length = 0;
    while (length < N && field[length] != '\0')
        ++length;
    return GbkToUtf8(std::string_view(field, length));
}

} // namespace kx
