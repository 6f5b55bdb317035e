#include "relay/QuestionRecord.h"

#include "relay/RequestHeader.h"

#include <cstring>
#include <new>

namespace kx {

QuestionBytes CopyQuestionBytes(const std::uint8_t* bytes, std::size_t length) noexcept
{
    try {
        std::shared_ptr<std::uint8_t[]> data(new std::uint8_t[length]);
        if (length > 0)
            std::memcpy(data.get(), bytes, length);
        return data;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CopyTagField(char (&destination)[32], const char (&source)[32]) noexcept
{
    std::memset(destination, 0, sizeof destination);
    const void* nul = std::memchr(source, '\0', sizeof source);
    std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - source) : sizeof source - 1;
    std::memcpy(destination, source, length);
}

RequestParseResult ParseRequestFields(const std::uint8_t* message, std::size_t length, QuestionRecord& record)
{
    record = QuestionRecord {};
    RequestHeader header;
    if (!ReadRequestHeader(message, length, header))
        return RequestParseResult::TooShort;
    // Compared as a remainder so a huge DataLength cannot wrap the sum.
    if (header.DataLength > length - kRequestHeaderSize)
        return RequestParseResult::PayloadBeyondMessage;
    record.Id = header.Id;
    CopyTagField(record.Tag, header.Tag);
    record.Type = header.Type;
    record.DataLength = header.DataLength;
    return RequestParseResult::Ok;
}

RequestParseResult ParseRequest(const std::uint8_t* message, std::size_t length, QuestionRecord& record)
{
    const RequestParseResult fields = ParseRequestFields(message, length, record);
    if (fields != RequestParseResult::Ok)
        return fields;
    record.Data = CopyQuestionBytes(message + kRequestHeaderSize, record.DataLength);
    if (!record.Data) {
        record = QuestionRecord {};
        return RequestParseResult::NoMemory;
    }
    return RequestParseResult::Ok;
}

} // namespace kx
