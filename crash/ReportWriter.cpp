/*
 * Encodes report text as UTF-16LE in m_bytes and writes it to the descriptor given to Begin. Every
 * output goes through Unit, which flushes when the buffer is full, so a report of any length
 * passes through the fixed buffer. Begin must come first, and Flush ends the report.
 */
#include "crash/ReportWriter.h"

#include <cerrno>
#include <unistd.h>

namespace kx {

void CReportWriter::Begin(int fd)
{
    m_fd = fd;
    m_used = 0;
}

void CReportWriter::Unit(char16_t unit)
{
    // A full buffer is written out before the next unit is stored.
    if (m_used == kBufferUnits)
        Flush();
    // Low byte first, as UTF-16LE requires.
    m_bytes[m_used * 2] = static_cast<unsigned char>(unit & 0xFF);
    m_bytes[m_used * 2 + 1] = static_cast<unsigned char>(unit >> 8);
    ++m_used;
}

void CReportWriter::Text(const char* ascii)
{
    // Each byte is widened to one unit as it stands; this is only right for ASCII.
    for (; *ascii; ++ascii)
        Unit(static_cast<unsigned char>(*ascii));
}

void CReportWriter::Utf8(const char* utf8, size_t maxBytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(utf8);
    size_t i = 0;
    while (i < maxBytes && p[i]) {
        unsigned char lead = p[i];
        int extra;
        char32_t cp;
        if (lead < 0x80) {
            extra = 0;
            cp = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            cp = lead & 0x07;
        } else {
            // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF can never lead a sequence: each becomes one
            // U+FFFD.
            Unit(0xFFFD);
            ++i;
            continue;
        }
        int taken = 0;
        // Stops at the first byte that is not a continuation, or at maxBytes.
        while (taken < extra && i + 1 + taken < maxBytes && (p[i + 1 + taken] & 0xC0) == 0x80) {
            cp = (cp << 6) | (p[i + 1 + taken] & 0x3F);
            ++taken;
        }
        // Overlong forms, surrogates and values past U+10FFFF are as bad as a truncated sequence.
        static constexpr char32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
        if (taken < extra || cp < kMinForLength[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            Unit(0xFFFD);
            // Only the bytes taken are skipped, so a byte that broke the sequence is read again as
            // a new lead.
            i += 1 + static_cast<size_t>(taken);
            continue;
        }
        i += 1 + static_cast<size_t>(extra);
        if (cp >= 0x10000) {
            // Example: U+1F600 becomes 0xF600, which gives the units 0xD83D and 0xDE00.
            cp -= 0x10000;
            Unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            Unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            Unit(static_cast<char16_t>(cp));
        }
    }
}

void CReportWriter::Hex(uint64_t value, int digits)
{
    char text[17];
    int n = 0;
    // The do loop writes at least one digit, so 0 gives "0". Padding is capped at 16 digits.
    // Example: Hex(0x2A, 4) gives "002A".
    do {
        text[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0 && n < 16);
    while (n < digits && n < 16)
        text[n++] = '0';
    // The digits were built lowest first, so they are emitted in reverse.
    while (n > 0)
        Unit(static_cast<unsigned char>(text[--n]));
}

void CReportWriter::Flush()
{
    size_t total = m_used * 2;
    size_t done = 0;
    while (m_fd >= 0 && done < total) {
        ssize_t n = write(m_fd, m_bytes + done, total - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The buffer is emptied even when the write failed, so later text is not held back.
    m_used = 0;
}

} // namespace kx
