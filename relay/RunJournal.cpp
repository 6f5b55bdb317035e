#include "relay/RunJournal.h"

#include "journal/Journal.h"
#include "platform/CodePage.h"
#include "platform/WallClock.h"

#include <cstring>

namespace kx {

std::int32_t ContainerFrames(const QuestionRecord& question)
{
    if (!question.Data || question.DataLength < 8 || std::memcmp(question.Data.get(), "KXFQ", 4) != 0)
        return 0;
    std::uint32_t count = 0;
    for (int i = 0; i < 4; ++i)
        count |= static_cast<std::uint32_t>(question.Data[4 + i]) << (8 * i);
    return static_cast<std::int32_t>(count);
}

std::int64_t CRunJournal::Arrived(const Question& question) const
{
    if (!m_journal)
        return 0;
    const QuestionRecord& record = question.record;
    JournalArrival arrival;
    arrival.arrivedMs = question.arrivedMs;
    arrival.type = record.Type;
    arrival.client = PeerText(record) + ":" + std::to_string(question.peerPort);
    arrival.clientId = record.Id;
    arrival.tag = GbkFieldToUtf8(record.Tag);
    arrival.frames = static_cast<std::uint32_t>(ContainerFrames(record));
    arrival.bytes = record.DataLength;
    return m_journal->Arrived(std::move(arrival));
}

void CRunJournal::Ended(
    const Question& question, JournalOutcome outcome, std::string answerUtf8, std::string forwardedTo) const
{
    if (m_journal && question.journalId)
        m_journal->Ended(question.journalId, outcome, WallClockMs(), std::move(answerUtf8), std::move(forwardedTo));
}

} // namespace kx
