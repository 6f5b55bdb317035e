#include "relay/QuestionRecord.h"

#include "relay/RequestHeader.h"

#include <cstring>
#include <new>

namespace kx {

std::uint8_t* AllocateQuestionData(std::size_t length) noexcept
{
    return new (std::nothrow) std::uint8_t[length];
}

void ReleaseQuestionData(QuestionRecord& record) noexcept
{
    delete[] record.Data;
    record.Data = nullptr;
}

QuestionDataPtr TakeQuestionData(QuestionRecord& record) noexcept
{
    QuestionDataPtr data(record.Data);
    record.Data = nullptr;
    return data;
}

void QuestionRecordDeleter::operator()(QuestionRecord* record) const noexcept
{
    if (record)
        ReleaseQuestionData(*record);
    delete record;
}

QuestionRecordPtr MakeQuestionRecord() noexcept
{
    return QuestionRecordPtr(new (std::nothrow) QuestionRecord {});
}

void CopyTagField(char (&destination)[32], const char (&source)[32]) noexcept
{
    std::memset(destination, 0, sizeof destination);
    const void* nul = std::memchr(source, '\0', sizeof source);
    std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - source) : sizeof source - 1;
    std::memcpy(destination, source, length);
}

RequestParseResult ParseRequest(const std::uint8_t* message, std::size_t length, QuestionRecord& record)
{
    std::memset(&record, 0, sizeof record);
    RequestHeader header;
    if (!ReadRequestHeader(message, length, header))
        return RequestParseResult::TooShort;
    // Compared as a remainder so a huge DataLength cannot wrap the sum.
    if (header.DataLength > length - kRequestHeaderSize)
        return RequestParseResult::PayloadBeyondMessage;

    std::uint8_t* data = AllocateQuestionData(header.DataLength);
    if (!data)
        return RequestParseResult::NoMemory;
    if (header.DataLength > 0)
        std::memcpy(data, message + kRequestHeaderSize, header.DataLength);

    record.Id = header.Id;
    CopyTagField(record.Tag, header.Tag);
    record.Type = header.Type;
    record.DataLength = header.DataLength;
    record.Data = data;
    return RequestParseResult::Ok;
}

} // namespace kx
