/*
 * Writes question events into the journal through one read-write connection. Open creates or opens
 * the file, switches it to WAL, brings the schema up to date, fixes the id base, closes questions
 * left waiting by earlier runs, and prepares one statement per kind of change. Write applies a
 * batch of events in one transaction, and RemoveEndedBefore deletes old ended rows. A failure that
 * concerns the file rolls back and closes the connection, so Open must succeed again before the
 * next write.
 */
#include "journal/JournalWriter.h"

#include "journal/JournalSchema.h"
#include "journal/SqliteDb.h"
#include "journal/SqliteStatement.h"

namespace kx {

namespace {

constexpr int kBusyTimeoutMs = 2000;

// Refusals that concern one event only; anything else (room, access, I/O) concerns the file.
bool RefusesEventOnly(int code)
{
    // The low byte is the primary result code, so extended codes such as a particular constraint
    // failure match these cases too.
    switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return true;
    default:
        return false;
    }
}

// The reset lets the same prepared statement be bound and run again for the next event; the step's
// code is returned, not the reset's.
int Run(CSqliteStatement& statement)
{
    const int rc = statement.Step();
    statement.Reset();
    return rc;
}

} // namespace

CJournalWriter::CJournalWriter(std::string path)
    : m_path(std::move(path))
    , m_db(std::make_unique<CSqliteDb>())
{
}

CJournalWriter::~CJournalWriter()
{
    Close();
}

bool CJournalWriter::IsOpen() const
{
    return m_db->IsOpen();
}

void CJournalWriter::Close()
{
    // The prepared statements are released before the connection they belong to is closed.
    m_insert.reset();
    m_shown.reset();
    m_saved.reset();
    m_ended.reset();
    m_endWaiting.reset();
    m_remove.reset();
    m_db->Close();
}

void CJournalWriter::Fail(std::string& error)
{
    error = m_db->LastError();
    std::string ignored;
    // A transaction is open only when autocommit is off, so only then is there something to roll
    // back.
    if (sqlite3_get_autocommit(m_db->Handle()) == 0)
        m_db->Exec("ROLLBACK", ignored);
    // Opened afresh on the next try: after an I/O error the connection is not to be trusted.
    Close();
}

bool CJournalWriter::Open(std::string& error, std::int64_t& closedWaiting)
{
    closedWaiting = 0;
    if (!m_db->Open(m_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error))
        return false;
    // SQLite may open a write-protected file read-only without an error; this turns that case into
    // a failure.
    if (sqlite3_db_readonly(m_db->Handle(), "main") == 1) {
        error = "the file is read-only";
        Close();
        return false;
    }
    sqlite3_busy_timeout(m_db->Handle(), kBusyTimeoutMs);
    // NORMAL keeps every commit through a killed process (only a power cut may lose the last ones)
    // without a sync per batch.
    if (!m_db->Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", error)) {
        Close();
        return false;
    }
    if (PrepareJournalSchema(*m_db, error) != JournalSchemaStatus::Ready) {
        Close();
        return false;
    }
    // The base is read on the first successful Open only and kept across reopens, so each event id
    // stays mapped to the same row after a failure.
    if (!m_haveBase) {
        // Takes the larger of the highest id and the AUTOINCREMENT counter, so deleted ids are
        // never reused. For example, max(id) 120 with a counter of 150 gives a base of 150.
        const long long base = m_db->QueryInt("SELECT max(ifnull((SELECT max(id) FROM questions), 0),"
                                              " ifnull((SELECT seq FROM sqlite_sequence WHERE name = 'questions'), 0))",
            -1);
        if (base < 0) {
            Fail(error);
            return false;
        }
        m_base = base;
        m_haveBase = true;
    }
    {
        // Rows up to the base belong to earlier runs. Those still without an outcome become
        // stopped, ending at the later of their shown and arrival times, and their number goes
        // back through closedWaiting.
        CSqliteStatement close(*m_db,
            "UPDATE questions SET outcome = 'stopped', ended_ms = max(arrived_ms, ifnull(shown_ms, arrived_ms))"
            " WHERE outcome IS NULL AND id <= ?1");
        if (!close.Valid()) {
            Fail(error);
            return false;
        }
        close.Bind(1, m_base);
        if (close.Step() != SQLITE_DONE) {
            Fail(error);
            return false;
        }
        closedWaiting = sqlite3_changes64(m_db->Handle());
    }
    m_insert = std::make_unique<CSqliteStatement>(*m_db,
        "INSERT INTO questions (id, arrived_ms, type, client, client_id, tag, frames, bytes)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // shown_ms is set only once; a later Shown event keeps the first time.
    m_shown = std::make_unique<CSqliteStatement>(
        *m_db, "UPDATE questions SET shown_ms = ?2 WHERE id = ?1 AND shown_ms IS NULL");
    m_saved = std::make_unique<CSqliteStatement>(*m_db, "UPDATE questions SET picture = ?2 WHERE id = ?1");
    // Only a question without an outcome can be ended, so a second Ended event for the same id
    // changes no row and still counts as done.
    m_ended = std::make_unique<CSqliteStatement>(*m_db,
        "UPDATE questions SET outcome = ?2, ended_ms = ?3, answer = ?4, forwarded_to = ?5, desk = ?6"
        " WHERE id = ?1 AND outcome IS NULL");
    // Closes only this run's waiting rows, the ids above the base, ending each at the given time
    // but never before its arrival.
    m_endWaiting = std::make_unique<CSqliteStatement>(*m_db,
        "UPDATE questions SET outcome = 'stopped', ended_ms = max(?1, arrived_ms) WHERE outcome IS NULL AND id > ?2");
    // Deletes at most ?2 rows, oldest end first; waiting rows have a NULL ended_ms and never
    // match.
    m_remove = std::make_unique<CSqliteStatement>(*m_db,
        "DELETE FROM questions WHERE id IN"
        " (SELECT id FROM questions WHERE ended_ms < ?1 ORDER BY ended_ms LIMIT ?2)");
    for (const auto* statement : {&m_insert, &m_shown, &m_saved, &m_ended, &m_endWaiting, &m_remove}) {
        if (!(*statement)->Valid()) {
            Fail(error);
            return false;
        }
    }
    return true;
}

int CJournalWriter::Apply(const JournalEvent& event)
{
    // Event ids are offset by the base: event 7 with a base of 150 writes row 157.
    const std::int64_t row = m_base + event.id;
    CSqliteStatement* statement = nullptr;
    switch (event.kind) {
    case JournalEvent::Kind::Arrived:
        statement = m_insert.get();
        statement->Bind(1, row);
        statement->Bind(2, event.arrival.arrivedMs);
        statement->Bind(3, static_cast<std::int64_t>(event.arrival.type));
        statement->Bind(4, event.arrival.client);
        statement->Bind(5, static_cast<std::int64_t>(event.arrival.clientId));
        statement->Bind(6, event.arrival.tag);
        statement->Bind(7, static_cast<std::int64_t>(event.arrival.frames));
        statement->Bind(8, static_cast<std::int64_t>(event.arrival.bytes));
        break;
    case JournalEvent::Kind::Shown:
        statement = m_shown.get();
        statement->Bind(1, row);
        statement->Bind(2, event.timeMs);
        break;
    case JournalEvent::Kind::Saved:
        statement = m_saved.get();
        statement->Bind(1, row);
        statement->Bind(2, event.text);
        break;
    case JournalEvent::Kind::Ended:
        statement = m_ended.get();
        statement->Bind(1, row);
        statement->Bind(2, std::string_view(JournalOutcomeName(event.outcome)));
        statement->Bind(3, event.timeMs);
        statement->Bind(4, event.text);
        statement->Bind(5, event.forwardedTo);
        statement->Bind(6, event.desk);
        break;
    case JournalEvent::Kind::EndWaiting:
        statement = m_endWaiting.get();
        statement->Bind(1, event.timeMs);
        statement->Bind(2, m_base);
        break;
    }
    // The raw step code goes back, so that Write can tell a refusal of one event from a failure of
    // the file.
    return Run(*statement);
}

CJournalWriter::WriteResult CJournalWriter::Write(
    const JournalEvent* events, std::size_t count, std::vector<std::int64_t>& skippedIds, std::string& error)
{
    if (!IsOpen()) {
        error = "not open";
        return WriteResult::Failed;
    }
    // IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so a busy file fails
    // here before any event is applied.
    if (!m_db->Exec("BEGIN IMMEDIATE", error)) {
        Fail(error);
        return WriteResult::Failed;
    }
    // skippedIds may already hold ids from earlier calls; on failure only the ids this batch added
    // are taken out.
    const std::size_t skippedBefore = skippedIds.size();
    for (std::size_t i = 0; i < count; ++i) {
        const int rc = Apply(events[i]);
        if (rc == SQLITE_DONE)
            continue;
        if (!RefusesEventOnly(rc)) {
            skippedIds.resize(skippedBefore);
            Fail(error);
            return WriteResult::Failed;
        }
        // An event refused on its own is skipped and its id recorded; the rest of the batch still
        // commits.
        skippedIds.push_back(events[i].id);
    }
    // A failed commit rolls back the whole batch, so no event counts as skipped.
    if (!m_db->Exec("COMMIT", error)) {
        skippedIds.resize(skippedBefore);
        Fail(error);
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

int CJournalWriter::RemoveEndedBefore(std::int64_t cutoffMs, int limit, std::string& error)
{
    if (!IsOpen()) {
        error = "not open";
        return -1;
    }
    m_remove->Bind(1, cutoffMs);
    // The limit caps how many rows one call deletes.
    m_remove->Bind(2, static_cast<std::int64_t>(limit));
    if (Run(*m_remove) != SQLITE_DONE) {
        Fail(error);
        return -1;
    }
    // sqlite3_changes gives the number of rows this DELETE removed.
    return static_cast<int>(sqlite3_changes(m_db->Handle()));
}

} // namespace kx
