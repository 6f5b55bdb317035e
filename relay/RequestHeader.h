#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// The 48 bytes that open every request message; the payload (an image container) follows.
struct RequestHeader {
    std::uint32_t Id; // echoed in the answer, never interpreted
    char Tag[32]; // GBK text, NUL-terminated on a well-behaved client; echoed in the answer
    std::uint32_t Type; // RequestType value; other values are listed without a name
    std::uint32_t DataLength; // payload bytes after the header
    std::uint32_t Reserved;
};

constexpr std::size_t kRequestHeaderSize = 48;
static_assert(sizeof(RequestHeader) == kRequestHeaderSize, "RequestHeader is a wire layout");

// Reads the header from the first 48 bytes of a message. Returns false when fewer arrived.
// Any thread.
bool ReadRequestHeader(const std::uint8_t* bytes, std::size_t length, RequestHeader& header);

// Writes the header as its 48 little-endian wire bytes. Any thread.
void WriteRequestHeader(const RequestHeader& header, std::uint8_t (&bytes)[kRequestHeaderSize]);

} // namespace kx
