#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kx {

// One accepted question as it travels from the receive thread to the panels. Never on the wire.
// The whole record is zeroed before it is filled; an all-zero record (Data absent) stands for
// "no question". Every real question has Data present, also when DataLength is 0.
//
// Data ownership: Data is always allocated with new std::uint8_t[] (AllocateQuestionData) and
// released with delete[] (ReleaseQuestionData) — the one scheme for every holder of a record.
struct QuestionRecord {
    std::uint32_t Id; // the request's Id
    char Tag[32]; // the request's Tag up to and including its NUL, rest zero
    std::int32_t Socket; // socket handle value; the question's key in the relay (set by the server run)
    char PeerIp[32]; // client's dotted IPv4 address, NUL-terminated, rest zero (set by the server run)
    std::uint32_t Type; // RequestType value, possibly outside 0 to 3
    std::uint32_t DataLength; // bytes in Data
    std::uint8_t* Data; // heap copy of the payload (an image container)
    std::uint32_t WaitSeconds; // seconds waited, counted by the waiting list
};

// Why a request message did not become a question.
enum class RequestParseResult {
    Ok,
    TooShort, // fewer than 48 bytes
    PayloadBeyondMessage, // 48 + DataLength exceeds the message
    NoMemory, // the payload copy could not be allocated
};

// Turns one complete request message into a question: zeroes record, copies Id, Tag, Type,
// DataLength and the payload into a fresh Data block. Socket, PeerIp and WaitSeconds stay 0.
// A Tag without NUL in its 32 bytes is cut to 31 bytes and a NUL. Bytes after the payload are
// ignored. Reads nothing beyond message[length - 1]. On any result but Ok, record is all zero
// and nothing is allocated. Any thread.
RequestParseResult ParseRequest(const std::uint8_t* message, std::size_t length, QuestionRecord& record);

// Allocates a payload block of length bytes (a valid, distinct block also for 0); nullptr when
// memory is short. Release it with ReleaseQuestionData. Any thread.
std::uint8_t* AllocateQuestionData(std::size_t length) noexcept;

// Releases record.Data (if present) and sets it to nullptr. Any thread; the caller owns the record.
void ReleaseQuestionData(QuestionRecord& record) noexcept;

// The owner of a payload block (AllocateQuestionData's new[]).
using QuestionDataPtr = std::unique_ptr<std::uint8_t[]>;

// Takes record.Data over (it becomes nullptr): the one way a payload changes hands. Any thread; the
// caller owns the record.
QuestionDataPtr TakeQuestionData(QuestionRecord& record) noexcept;

// Frees a record allocated with new together with the Data it still holds.
struct QuestionRecordDeleter {
    void operator()(QuestionRecord* record) const noexcept;
};

// The owner of a heap record, from the receive loop that makes it to the waiting list that frees it.
using QuestionRecordPtr = std::unique_ptr<QuestionRecord, QuestionRecordDeleter>;

// A zeroed heap record; null when memory is short. Any thread.
QuestionRecordPtr MakeQuestionRecord() noexcept;

// Copies a NUL-terminated text into a fixed 32-byte field: up to and including the NUL, at most
// 31 bytes of text, the rest zero. Reads at most 32 bytes of source. Any thread.
void CopyTagField(char (&destination)[32], const char (&source)[32]) noexcept;

} // namespace kx
