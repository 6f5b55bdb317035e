#pragma once

#include "journal/JournalOutcome.h"
#include "relay/Question.h"

#include <cstdint>
#include <string>

namespace kx {

class CJournal;

// What a run puts on record in the answer journal: each question's arrival, and the ends the
// queue never sees (answered by the splitting target, lost while out with it, attached when the
// server stops). The journal is fixed while a server runs. Any thread.
class CRunJournal {
public:
    void Set(CJournal* journal) { m_journal = journal; }
    CJournal* Get() const { return m_journal; }

    // The journal's id for the arriving question (0: none kept).
    std::int64_t Arrived(const Question& question) const;
    // answerUtf8: with its "OK:"; forwardedTo: the target, for Forwarded.
    void Ended(const Question& question, JournalOutcome outcome, std::string answerUtf8 = {},
        std::string forwardedTo = {}) const;

private:
    CJournal* m_journal = nullptr;
};

// The frame count of an image container's header; 0 for anything else. Any thread.
std::int32_t ContainerFrames(const QuestionRecord& question);

} // namespace kx
