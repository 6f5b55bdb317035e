#include "relay/AnswerValidity.h"

#include "relay/AnswerRecord.h"

#include <cstring>
#include <string_view>

namespace kx {

namespace {

constexpr std::string_view kOk = "OK:";

// A Tag as the station echoes it: up to its NUL, at most 31 bytes.
std::string_view EchoedTag(const char* field)
{
    return std::string_view(field, strnlen(field, sizeof(AnswerRecord::Tag) - 1));
}

} // namespace

AnswerFault CheckAnswer(const std::uint8_t* bytes, std::size_t length, std::uint32_t id, const char* tag)
{
    AnswerRecord record;
    if (!ReadAnswerRecord(bytes, length, record))
        return AnswerFault::Length;
    if (!std::memchr(record.Answer, '\0', sizeof record.Answer))
        return AnswerFault::TextWithoutNul;
    if (!std::memchr(record.Tag, '\0', sizeof record.Tag))
        return AnswerFault::TagWithoutNul;
    if (tag && record.Id != id)
        return AnswerFault::OtherId;
    if (tag && EchoedTag(record.Tag) != EchoedTag(tag))
        return AnswerFault::OtherTag;
    if (std::string_view(record.Answer).substr(0, kOk.size()) != kOk)
        return AnswerFault::NotOk;
    return AnswerFault::None;
}

const char* AnswerFaultText(AnswerFault fault)
{
    switch (fault) {
    case AnswerFault::None:
        return "a valid answer";
    case AnswerFault::Length:
        return "not one 292-byte answer record";
    case AnswerFault::TextWithoutNul:
        return "answer text without NUL";
    case AnswerFault::TagWithoutNul:
        return "tag without NUL";
    case AnswerFault::OtherId:
        return "the id is not the question's";
    case AnswerFault::OtherTag:
        return "the tag is not the question's";
    case AnswerFault::NotOk:
        return "the answer text does not start with OK:";
    }
    return "";
}

} // namespace kx
