#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

// What is wrong with an answer record as the answer to one question; None when nothing is.
enum class AnswerFault {
    None,
    Length, // not one 292-byte record
    TextWithoutNul, // the answer text fills its 256 bytes without a NUL
    TagWithoutNul, // the Tag fills its 32 bytes without a NUL
    OtherId, // the Id is not the question's
    OtherTag, // the Tag is not the question's
    NotOk, // the answer text does not start with "OK:"
};

// The protocol's rule for an answer, shared by the station's forwarder and the client kit: bytes
// (length of them, without the length word) must be one 292-byte record whose answer text and Tag
// end in a NUL, whose Id is id and whose Tag is tag (the question's 32-byte Tag field, compared up
// to its NUL and at most 31 bytes, as the station echoes it), and whose text starts with "OK:".
// A null tag compares neither Id nor Tag (a question whose header is unknown). Any thread.
AnswerFault CheckAnswer(const std::uint8_t* bytes, std::size_t length, std::uint32_t id, const char* tag);

// The fault as a short English phrase ("the answer text does not start with OK:"). Any thread.
const char* AnswerFaultText(AnswerFault fault);

} // namespace kx
