#pragma once

#include "journal/JournalEvent.h"

#include <memory>
#include <string>
#include <vector>

namespace kx {

class CSqliteDb;
class CSqliteStatement;

// The journal file as the writer thread sees it: opening with its schema, batched writes and
// removal of old rows. Writer thread only.
class CJournalWriter {
public:
    explicit CJournalWriter(std::string path);
    ~CJournalWriter();
    CJournalWriter(const CJournalWriter&) = delete;
    CJournalWriter& operator=(const CJournalWriter&) = delete;

    // Opens (creating) the file in WAL mode with the current schema; a symbolic link in its place (or
    // in place of its companions) is refused. The first successful open fixes where this run's row ids
    // start and closes the questions an earlier run left waiting (as stopped, at the last time known
    // of each), counted in closedWaiting. False with the reason.
    bool Open(std::string& error, std::int64_t& closedWaiting);
    bool IsOpen() const;
    void Close();

    enum class WriteResult {
        Written, // all of them, in one transaction (skipped ones aside)
        Failed, // none of them: the file cannot take them now; the connection is closed
    };
    // Writes events in one transaction. An event that the file refuses on its own account (not
    // for want of room or access) is skipped and its question id appended to skippedIds.
    WriteResult Write(
        const JournalEvent* events, std::size_t count, std::vector<std::int64_t>& skippedIds, std::string& error);

    // Removes up to limit rows whose question ended before cutoffMs: how many, or -1 on failure
    // (the connection is then closed).
    int RemoveEndedBefore(std::int64_t cutoffMs, int limit, std::string& error);

private:
    // The steps of Open.
    bool OpenFile(std::string& error);
    bool FixBase(std::string& error);
    bool CloseWaiting(std::int64_t& closedWaiting, std::string& error);
    bool PrepareStatements(std::string& error);
    // The statement's result: SQLITE_DONE when written.
    int Apply(const JournalEvent& event);
    void Fail(std::string& error);

    std::string m_path;
    bool m_haveBase = false;
    std::int64_t m_base = 0; // row id = m_base + question id
    std::unique_ptr<CSqliteDb> m_db;
    std::unique_ptr<CSqliteStatement> m_insert, m_shown, m_saved, m_ended, m_endWaiting, m_remove;
};

} // namespace kx
