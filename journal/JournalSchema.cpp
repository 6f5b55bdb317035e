#include "journal/JournalSchema.h"

#include "journal/SqliteDb.h"
#include "journal/SqliteStatement.h"

namespace kx {

namespace {

// One migration step: the statements that take a file from version - 1 to version. A new
// version appends a step; steps are never edited once released.
struct SchemaStep {
    int version;
    const char* sql;
};

constexpr SchemaStep kSteps[] = {
    {1,
        "CREATE TABLE questions ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " arrived_ms INTEGER NOT NULL,"
        " shown_ms INTEGER,"
        " ended_ms INTEGER,"
        " outcome TEXT,"
        " type INTEGER NOT NULL,"
        " client TEXT NOT NULL DEFAULT '',"
        " client_id INTEGER NOT NULL DEFAULT 0,"
        " tag TEXT NOT NULL DEFAULT '',"
        " answer TEXT NOT NULL DEFAULT '',"
        " frames INTEGER NOT NULL DEFAULT 0,"
        " bytes INTEGER NOT NULL DEFAULT 0,"
        " picture TEXT NOT NULL DEFAULT '',"
        " forwarded_to TEXT NOT NULL DEFAULT '');"
        // Holds every column the figures need, so that they are read from the index alone.
        "CREATE INDEX questions_ended ON questions(ended_ms, outcome, type, arrived_ms, shown_ms);"
        // Only the questions still waiting: found at start-up without a scan.
        "CREATE INDEX questions_waiting ON questions(id) WHERE outcome IS NULL;"},
    // The desk whose operator answered (or rejected) it: the window, a browser's operator, a station of the pool.
    {2, "ALTER TABLE questions ADD COLUMN desk TEXT NOT NULL DEFAULT '';"},
};

bool IsNotADatabase(int code)
{
    return (code & 0xff) == SQLITE_NOTADB;
}

// user_version, or -1 (with the reason) when the file cannot be read.
int ReadVersion(CSqliteDb& db, JournalSchemaStatus& failure, std::string& error)
{
    CSqliteStatement statement(db, "PRAGMA user_version");
    if (statement.Valid() && statement.Step() == SQLITE_ROW)
        return static_cast<int>(statement.Int64(0));
    failure = IsNotADatabase(db.LastCode()) ? JournalSchemaStatus::NotAJournal : JournalSchemaStatus::Failed;
    error = db.LastError();
    return -1;
}

bool HasQuestionsTable(CSqliteDb& db)
{
    return db.QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'questions'", -1) == 1;
}

} // namespace

std::string JournalPathIn(const std::string& folder)
{
    if (folder.empty())
        return kJournalFileName;
    return folder.back() == '/' ? folder + kJournalFileName : folder + "/" + kJournalFileName;
}

JournalSchemaStatus PrepareJournalSchema(CSqliteDb& db, std::string& error)
{
    JournalSchemaStatus failure = JournalSchemaStatus::Failed;
    int version = ReadVersion(db, failure, error);
    if (version < 0)
        return failure;
    if (version > kJournalSchemaVersion) {
        error = "schema version " + std::to_string(version) + " is newer than " + std::to_string(kJournalSchemaVersion);
        return JournalSchemaStatus::Newer;
    }
    if (version == 0 && db.QueryInt("SELECT count(*) FROM sqlite_master", -1) != 0) {
        error = "the file holds other tables";
        return JournalSchemaStatus::NotAJournal;
    }
    for (const SchemaStep& step : kSteps) {
        if (step.version <= version)
            continue;
        if (!db.Exec("BEGIN IMMEDIATE", error))
            return JournalSchemaStatus::Failed;
        // Another process may have taken the same step while this one waited for the lock.
        if (db.QueryInt("PRAGMA user_version", -1) >= step.version) {
            db.Exec("COMMIT", error);
            continue;
        }
        const std::string setVersion = "PRAGMA user_version = " + std::to_string(step.version);
        if (!db.Exec(step.sql, error) || !db.Exec(setVersion.c_str(), error) || !db.Exec("COMMIT", error)) {
            std::string ignored;
            db.Exec("ROLLBACK", ignored);
            return JournalSchemaStatus::Failed;
        }
        version = step.version;
    }
    return JournalSchemaStatus::Ready;
}

JournalSchemaStatus CheckJournalSchema(CSqliteDb& db, std::string& error)
{
    JournalSchemaStatus failure = JournalSchemaStatus::Failed;
    const int version = ReadVersion(db, failure, error);
    if (version < 0)
        return failure;
    if (version < 1 || !HasQuestionsTable(db)) {
        error = "no journal in this file";
        return JournalSchemaStatus::NotAJournal;
    }
    return JournalSchemaStatus::Ready;
}

} // namespace kx
