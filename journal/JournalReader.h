#pragma once

#include "journal/JournalFigures.h"

#include <memory>
#include <ostream>
#include <string>

namespace kx {

class CSqliteDb;

enum class JournalReadStatus {
    Ok,
    Missing, // no such file
    Unreadable, // exists but cannot be opened or read
    NotAJournal, // not an SQLite file, or no journal in it
};

// Read-only access to a journal, for the statistics command and window: the file is never created
// or changed, and a station writing it at the same time is not held up. One thread at a time.
class CJournalReader {
public:
    CJournalReader();
    ~CJournalReader();
    CJournalReader(const CJournalReader&) = delete;
    CJournalReader& operator=(const CJournalReader&) = delete;

    JournalReadStatus Open(const std::string& path, std::string& error);
    bool IsOpen() const;
    void Close();

    // Questions that ended in range, per outcome (an indexed count; cheap for a day).
    bool CountOutcomes(const JournalRange& range, OutcomeCounts& counts, std::string& error);
    // Questions without an outcome yet.
    bool CountWaiting(std::int64_t& waiting, std::string& error);
    // Counts and per-type figures of the range in one pass, the waiting count, and the answers
    // per hour over the 24 local clock hours that end with the hour holding hoursEndMs.
    bool Figures(const JournalRange& range, std::int64_t hoursEndMs, JournalFigures& figures, std::string& error);
    bool AnswersPerHour(std::int64_t hoursEndMs, HourlyAnswers& hourly, std::string& error);

    // Every column of the questions that ended in range, by id, as CSV with a header record; an
    // unbounded range also takes the questions still waiting. NULL is an empty field.
    bool ExportRows(const JournalRange& range, std::ostream& out, std::string& error);

private:
    std::unique_ptr<CSqliteDb> m_db;
};

} // namespace kx
