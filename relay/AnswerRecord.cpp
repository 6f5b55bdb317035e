#include "relay/AnswerRecord.h"

#include "platform/CodePage.h"
#include "relay/QuestionRecord.h"
#include "relay/WireBytes.h"

#include <cstring>

namespace kx {

bool BuildAnswerRecord(const QuestionRecord& question, std::string_view answerGbk, AnswerRecord& record)
{
    std::memset(&record, 0, sizeof record);
    record.Id = question.Id;
    CopyTagField(record.Tag, question.Tag);

    bool whole = true;
    std::size_t nul = answerGbk.find('\0');
    if (nul != std::string_view::npos) {
        answerGbk = answerGbk.substr(0, nul);
        whole = false;
    }
    std::size_t length = answerGbk.size();
    if (length > kMaxAnswerText) {
        length = GbkPrefixLength(answerGbk, kMaxAnswerText);
        whole = false;
    }
    std::memcpy(record.Answer, answerGbk.data(), length);
    return whole;
}

void WriteAnswerRecord(const AnswerRecord& record, std::uint8_t (&bytes)[kAnswerRecordSize])
{
    WriteLe32(bytes, record.Id);
    std::memcpy(bytes + 4, record.Tag, sizeof record.Tag);
    std::memcpy(bytes + 36, record.Answer, sizeof record.Answer);
}

bool ReadAnswerRecord(const std::uint8_t* bytes, std::size_t length, AnswerRecord& record)
{
    if (!bytes || length != kAnswerRecordSize)
        return false;
    record.Id = ReadLe32(bytes);
    std::memcpy(record.Tag, bytes + 4, sizeof record.Tag);
    std::memcpy(record.Answer, bytes + 36, sizeof record.Answer);
    return true;
}

} // namespace kx
