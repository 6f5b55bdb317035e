/*
 * Opens an existing journal file read-only and answers the statistics queries over it: outcome
 * counts, the waiting count, per-type and per-desk figures, answers per hour, and a CSV export.
 * Open checks the path, opens the connection and verifies the schema; every later query runs on
 * that one connection. A failing query returns false with the connection's last error copied into
 * error.
 */
#include "journal/JournalReader.h"

#include "journal/JournalCsv.h"
#include "journal/JournalSchema.h"
#include "journal/JournalStatistics.h"
#include "journal/JournalTime.h"
#include "journal/SqliteDb.h"
#include "journal/SqliteStatement.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kx {

namespace {

// A query that meets a writer's lock waits up to this long before it fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// The range as SQL. The ended_ms index holds every column the figures read, so even the whole
// journal is read from the index alone, which is smaller than the table.
constexpr char kRangeCondition[] = " ended_ms >= ?1 AND ended_ms < ?2";

// Fills ?1 and ?2 of kRangeCondition, so it suits only statements that include that condition.
void BindRange(CSqliteStatement& statement, const JournalRange& range)
{
    statement.Bind(1, range.fromMs);
    statement.Bind(2, range.toMs);
}

// Returns false so that callers can write "rc == SQLITE_DONE || Failed(...)" in one expression.
bool Failed(CSqliteDb& db, std::string& error)
{
    error = db.LastError();
    return false;
}

} // namespace

CJournalReader::CJournalReader()
    : m_db(std::make_unique<CSqliteDb>())
{
}

CJournalReader::~CJournalReader() = default;

JournalReadStatus CJournalReader::Open(const std::string& path, std::string& error)
{
    // Any earlier connection is dropped first, so a failed Open leaves the reader closed.
    Close();
    struct stat info { };
    // stat tells a missing path (ENOENT, reported as Missing) apart from other failures, which are
    // reported as Unreadable.
    if (stat(path.c_str(), &info) != 0) {
        error = std::strerror(errno);
        return errno == ENOENT ? JournalReadStatus::Missing : JournalReadStatus::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return JournalReadStatus::Unreadable;
    }
    if (!m_db->Open(path, SQLITE_OPEN_READONLY, error))
        return JournalReadStatus::Unreadable;
    sqlite3_busy_timeout(m_db->Handle(), kBusyTimeoutMs);
    // A file that opened but has no journal of version 1 or later is closed again, so IsOpen is
    // true only after Ok.
    switch (CheckJournalSchema(*m_db, error)) {
    case JournalSchemaStatus::Ready:
        return JournalReadStatus::Ok;
    case JournalSchemaStatus::NotAJournal:
        Close();
        return JournalReadStatus::NotAJournal;
    default:
        Close();
        return JournalReadStatus::Unreadable;
    }
}

bool CJournalReader::IsOpen() const
{
    return m_db->IsOpen();
}

void CJournalReader::Close()
{
    m_db->Close();
}

bool CJournalReader::CountOutcomes(const JournalRange& range, OutcomeCounts& counts, std::string& error)
{
    const std::string sql
        = std::string("SELECT outcome, count(*) FROM questions WHERE") + kRangeCondition + " GROUP BY outcome";
    CSqliteStatement statement(*m_db, sql.c_str());
    if (!statement.Valid())
        return Failed(*m_db, error);
    BindRange(statement, range);
    counts = {};
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        JournalOutcome outcome;
        // Outcome names this build does not know are dropped, so counts hold only known outcomes.
        if (ParseJournalOutcome(statement.Text(0), outcome))
            counts[outcome] += statement.Int64(1);
    }
    return rc == SQLITE_DONE || Failed(*m_db, error);
}

bool CJournalReader::CountWaiting(std::int64_t& waiting, std::string& error)
{
    CSqliteStatement statement(*m_db, "SELECT count(*) FROM questions WHERE outcome IS NULL");
    if (!statement.Valid() || statement.Step() != SQLITE_ROW)
        return Failed(*m_db, error);
    waiting = statement.Int64(0);
    return true;
}

bool CJournalReader::Figures(
    const JournalRange& range, std::int64_t hoursEndMs, JournalFigures& figures, std::string& error)
{
    // A file of schema 1 has no desk column yet.
    CSqliteStatement version(*m_db, "PRAGMA user_version");
    // user_version 2 or above means the desk column exists; otherwise an empty literal stands in,
    // so column 5 can always be read.
    const bool hasDesk = version.Valid() && version.Step() == SQLITE_ROW && version.Int64(0) >= 2;
    const std::string sql = std::string("SELECT outcome, type, arrived_ms, shown_ms, ended_ms, ")
        + (hasDesk ? "desk" : "''") + " FROM questions WHERE" + kRangeCondition;
    CSqliteStatement statement(*m_db, sql.c_str());
    if (!statement.Valid())
        return Failed(*m_db, error);
    BindRange(statement, range);
    CJournalStatistics statistics;
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        JournalOutcome outcome;
        if (!ParseJournalOutcome(statement.Text(0), outcome))
            continue; // written by a later build: not counted here
        std::optional<std::int64_t> shown;
        // A question that was never shown keeps an empty optional, and Add then leaves it out of
        // the answer times.
        if (!statement.IsNull(3))
            shown = statement.Int64(3);
        statistics.Add(outcome, static_cast<std::uint32_t>(statement.Int64(1)), statement.Int64(2), shown,
            statement.Int64(4), statement.Text(5));
    }
    if (rc != SQLITE_DONE)
        return Failed(*m_db, error);
    figures.range = range;
    statistics.Finish(figures.counts, figures.types);
    figures.desks = statistics.Desks();
    // The waiting count and the hourly answers come from separate queries; the first one to fail
    // stops the chain and supplies the error.
    return CountWaiting(figures.waiting, error) && AnswersPerHour(hoursEndMs, figures.hourly, error);
}

bool CJournalReader::AnswersPerHour(std::int64_t hoursEndMs, HourlyAnswers& hourly, std::string& error)
{
    hourly = {};
    // Steps back kHourSlots - 1 hours from the start of the hour that holds hoursEndMs. With 24
    // slots and hoursEndMs at 14:25, the window runs from 15:00 the day before to 15:00.
    hourly.firstHourMs = LocalHourStartMs(hoursEndMs) - static_cast<std::int64_t>(kHourSlots - 1) * kMsPerHour;
    CSqliteStatement statement(
        *m_db, "SELECT ended_ms FROM questions WHERE ended_ms >= ?1 AND ended_ms < ?2 AND outcome = 'answered'");
    if (!statement.Valid())
        return Failed(*m_db, error);
    statement.Bind(1, hourly.firstHourMs);
    statement.Bind(2, hourly.firstHourMs + static_cast<std::int64_t>(kHourSlots) * kMsPerHour);
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW)
        ++hourly.answers[static_cast<std::size_t>((statement.Int64(0) - hourly.firstHourMs) / kMsPerHour)];
    return rc == SQLITE_DONE || Failed(*m_db, error);
}

bool CJournalReader::ExportRows(const JournalRange& range, std::ostream& out, std::string& error)
{
    static constexpr const char* kColumns[] = {"id", "arrived_ms", "shown_ms", "ended_ms", "outcome", "type", "client",
        "client_id", "tag", "answer", "frames", "bytes", "picture", "forwarded_to"};
    constexpr int kCount = static_cast<int>(std::size(kColumns));
    std::string sql = "SELECT ";
    for (int i = 0; i < kCount; ++i)
        sql += std::string(i ? ", " : "") + kColumns[i];
    sql += " FROM questions";
    // Without a range there is no WHERE, so waiting rows with a NULL ended_ms are exported too;
    // the range condition would leave them out.
    if (range.Bounded())
        sql += std::string(" WHERE") + kRangeCondition;
    sql += " ORDER BY id";
    CSqliteStatement statement(*m_db, sql.c_str());
    if (!statement.Valid())
        return Failed(*m_db, error);
    if (range.Bounded())
        BindRange(statement, range);
    std::vector<std::string_view> fields(kColumns, kColumns + kCount);
    WriteCsvRecord(out, fields);
    int rc;
    while ((rc = statement.Step()) == SQLITE_ROW) {
        for (int i = 0; i < kCount; ++i)
            fields[static_cast<std::size_t>(i)] = statement.Text(i); // integers come back as their decimal text
        WriteCsvRecord(out, fields);
    }
    // A failed stream is reported in place of the SQLite result.
    if (!out) {
        error = "the rows could not be written";
        return false;
    }
    return rc == SQLITE_DONE || Failed(*m_db, error);
}

} // namespace kx
