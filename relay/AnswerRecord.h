#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx {

struct QuestionRecord;

// The answer to one question, sent as one 292-byte message (296 bytes with the length prefix).
struct AnswerRecord {
    std::uint32_t Id; // the question's Id, unchanged
    char Tag[32]; // the question's Tag up to and including its NUL, rest zero
    char Answer[256]; // GBK text "OK:..." with its NUL, rest zero
};

constexpr std::size_t kAnswerRecordSize = 292;
static_assert(sizeof(AnswerRecord) == kAnswerRecordSize, "AnswerRecord is a wire layout");

// Longest answer text (GBK bytes, "OK:" included) that fits Answer with its NUL.
constexpr std::size_t kMaxAnswerText = sizeof(AnswerRecord::Answer) - 1;

// Builds the answer to question: zeroes the record, copies Id and Tag, then the GBK answer text
// (already starting with "OK:") and a NUL. A text longer than kMaxAnswerText bytes, or holding
// a NUL, is cut there (never inside a GBK character) and the function returns false, so a caller
// that must not cut can refuse first. Any thread.
bool BuildAnswerRecord(const QuestionRecord& question, std::string_view answerGbk, AnswerRecord& record);

// The record as its 292 little-endian wire bytes. Any thread.
void WriteAnswerRecord(const AnswerRecord& record, std::uint8_t (&bytes)[kAnswerRecordSize]);

// Reads a record from a message; false unless length is exactly 292. Any thread.
bool ReadAnswerRecord(const std::uint8_t* bytes, std::size_t length, AnswerRecord& record);

} // namespace kx
