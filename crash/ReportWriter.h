#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// Builds report text as UTF-16LE (no byte-order mark) in a fixed buffer and writes it to a descriptor.
// Async-signal-safe: no allocation, no locale, no stdio; only write(2).
class CReportWriter {
public:
    CReportWriter() = default;
    CReportWriter(const CReportWriter&) = delete;
    CReportWriter& operator=(const CReportWriter&) = delete;

    // Starts writing to fd (-1: text is built and dropped). Single thread.
    void Begin(int fd);
    // ASCII text, copied unit for unit. Single thread.
    void Text(const char* ascii);
    // UTF-8 text of at most maxBytes bytes (stops at a zero byte); bad sequences become U+FFFD. Single thread.
    void Utf8(const char* utf8, size_t maxBytes = SIZE_MAX);
    // value as upper-case hexadecimal with at least `digits` digits. Single thread.
    void Hex(uint64_t value, int digits);
    // Writes what is buffered; a failed write is ignored, as the rest of the report is still worth trying.
    void Flush();

private:
    void Unit(char16_t unit);

    static constexpr size_t kBufferUnits = 16384;
    int m_fd = -1;
    size_t m_used = 0;
    unsigned char m_bytes[kBufferUnits * 2];
};

} // namespace kx
