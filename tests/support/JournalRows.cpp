/*
 * Builds and queries SQLite journal files for tests. WriteJournalRows opens or creates the file in
 * WAL mode, prepares the journal schema and inserts generated rows inside one BEGIN and COMMIT.
 * JournalExec runs any SQL. JournalQueryInt and JournalQueryText open the file read-only and read
 * the first column of the first row, falling back when anything fails.
 */
#include "tests/support/JournalRows.h"

#include "journal/JournalSchema.h"
#include "journal/SqliteDb.h"
#include "journal/SqliteStatement.h"

namespace kx::test {

bool WriteJournalRows(const std::string& path, std::size_t count, const std::function<JournalRow(std::size_t)>& row)
{
    CSqliteDb db;
    std::string error;
    // The schema must come back Ready before inserting; any other status stops here with false.
    if (!db.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error)
        || !db.Exec("PRAGMA journal_mode = WAL", error) || PrepareJournalSchema(db, error) != JournalSchemaStatus::Ready
        || !db.Exec("BEGIN", error))
        return false;
    {
        // The inner scope destroys the statement before COMMIT runs.
        CSqliteStatement insert(db,
            "INSERT INTO questions (arrived_ms, shown_ms, ended_ms, outcome, type, client, client_id, tag, answer,"
            " frames, bytes, picture) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        if (!insert.Valid())
            return false;
        // One prepared statement serves every row: bind, step, reset.
        for (std::size_t i = 0; i < count; ++i) {
            const JournalRow r = row(i);
            insert.Bind(1, r.arrivedMs);
            // A missing shown or ended time binds NULL, as does an empty outcome, which marks a
            // question still waiting.
            r.shownMs ? insert.Bind(2, *r.shownMs) : insert.BindNull(2);
            r.endedMs ? insert.Bind(3, *r.endedMs) : insert.BindNull(3);
            r.outcome.empty() ? insert.BindNull(4) : insert.Bind(4, r.outcome);
            // The unsigned fields bind as SQLite 64-bit integers.
            insert.Bind(5, static_cast<std::int64_t>(r.type));
            insert.Bind(6, r.client);
            insert.Bind(7, static_cast<std::int64_t>(r.clientId));
            insert.Bind(8, r.tag);
            insert.Bind(9, r.answer);
            insert.Bind(10, static_cast<std::int64_t>(r.frames));
            insert.Bind(11, static_cast<std::int64_t>(r.bytes));
            insert.Bind(12, r.picture);
            const int rc = insert.Step();
            // Reset comes before the result check, so the statement is ready again whether or not
            // the step succeeded.
            insert.Reset();
            // A failed step returns without COMMIT, so none of this call's rows are committed.
            if (rc != SQLITE_DONE)
                return false;
        }
    }
    return db.Exec("COMMIT", error);
}

bool JournalExec(const std::string& path, const std::string& sql)
{
    CSqliteDb db;
    std::string error;
    // Read-write with create, so the SQL can run on a file that does not exist yet.
    return db.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error) && db.Exec(sql.c_str(), error);
}

namespace {

// Shared by both queries. read turns the current row into T, and fallback covers a failed open,
// SQL that does not prepare and a result with no row.
template<typename T>
T QueryFirst(const std::string& path, const std::string& sql, T fallback, T (*read)(CSqliteStatement&))
{
    CSqliteDb db;
    std::string error;
    if (!db.Open(path, SQLITE_OPEN_READONLY, error))
        return fallback;
    CSqliteStatement statement(db, sql.c_str());
    // Only the first row is stepped; any later rows are ignored.
    if (!statement.Valid() || statement.Step() != SQLITE_ROW)
        return fallback;
    return read(statement);
}

} // namespace

std::int64_t JournalQueryInt(const std::string& path, const std::string& sql, std::int64_t fallback)
{
    return QueryFirst<std::int64_t>(path, sql, fallback, [](CSqliteStatement& s) { return s.Int64(0); });
}

std::string JournalQueryText(const std::string& path, const std::string& sql)
{
    // The text fallback is an empty string, so a missing row and an empty value look alike.
    return QueryFirst<std::string>(
        path, sql, std::string(), [](CSqliteStatement& s) { return std::string(s.Text(0)); });
}

} // namespace kx::test
