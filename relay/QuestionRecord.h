#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kx {

// The payload of a question (an image container), shared read-only by everyone who holds the
// question: the list, the panels and the decoder never copy it and never change it.
using QuestionBytes = std::shared_ptr<const std::uint8_t[]>;

// One accepted question as it travels from the receive thread to the desks. Never on the wire.
// An all-zero record (Data absent) holds no question; every real question has Data present, also
// when DataLength is 0.
struct QuestionRecord {
    std::uint32_t Id; // the request's Id
    char Tag[32]; // the request's Tag up to and including its NUL, rest zero
    std::int32_t Socket; // socket handle value of the connection (set by the server run)
    char PeerIp[32]; // client's dotted IPv4 address, NUL-terminated, rest zero (set by the server run)
    std::uint32_t Type; // RequestType value, possibly outside 0 to 3
    std::uint32_t DataLength; // bytes in Data
    QuestionBytes Data; // the payload
    std::uint32_t WaitSeconds; // seconds waited before it was handed on
};

// Why a request message did not become a question.
enum class RequestParseResult {
    Ok,
    TooShort, // fewer than 48 bytes
    PayloadBeyondMessage, // 48 + DataLength exceeds the message
    NoMemory, // the payload copy could not be allocated
};

// Turns one complete request message into a question: clears record, copies Id, Tag, Type,
// DataLength and the payload into a fresh Data block. Socket, PeerIp and WaitSeconds stay 0.
// A Tag without NUL in its 32 bytes is cut to 31 bytes and a NUL. Bytes after the payload are
// ignored. Reads nothing beyond message[length - 1]. On any result but Ok, record is all zero
// and nothing is allocated. Any thread.
RequestParseResult ParseRequest(const std::uint8_t* message, std::size_t length, QuestionRecord& record);

// ParseRequest without the payload copy, for a caller that keeps the payload in memory of its own:
// the same checks and fields, Data left absent (the payload is message[48, 48 + DataLength)).
// Never NoMemory; nothing is allocated. Any thread.
RequestParseResult ParseRequestFields(const std::uint8_t* message, std::size_t length, QuestionRecord& record);

// A payload block of `length` bytes (a valid, distinct block also for 0) with `bytes` copied in;
// null when memory is short. Any thread.
QuestionBytes CopyQuestionBytes(const std::uint8_t* bytes, std::size_t length) noexcept;

// Copies a NUL-terminated text into a fixed 32-byte field: up to and including the NUL, at most
// 31 bytes of text, the rest zero. Reads at most 32 bytes of source. Any thread.
void CopyTagField(char (&destination)[32], const char (&source)[32]) noexcept;

} // namespace kx
