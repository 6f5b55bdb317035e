/*
 * Wraps one raw sqlite3 connection handle. Open replaces any earlier connection, Exec and QueryInt
 * run SQL on it, and LastCode and LastError report its last failure. The destructor runs Close, so
 * the handle never outlives the object.
 */
#include "journal/SqliteDb.h"

#include "journal/SqliteStatement.h"

namespace kx {

CSqliteDb::~CSqliteDb()
{
    Close();
}

bool CSqliteDb::Open(const std::string& path, int flags, std::string& error)
{
    Close();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle; its message is more specific than the
        // generic text for rc, and that handle must still be released on the next line.
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return false;
    }
    // Makes calls such as sqlite3_step return the extended variant of a result code, not only the
    // primary code.
    sqlite3_extended_result_codes(db, 1);
    m_db = db;
    return true;
}

void CSqliteDb::Close()
{
    if (m_db) {
        // Every statement is finalised by its owner first; v2 keeps this safe even if one is not.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool CSqliteDb::Exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    // sqlite3_exec fills message only on some failures; sqlite3_free accepts the null that is left
    // otherwise.
    error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

long long CSqliteDb::QueryInt(const char* sql, long long fallback)
{
    CSqliteStatement statement(*this, sql);
    // A failed prepare, a failed step and an empty result all give fallback; only column 0 of the
    // first row is read.
    if (!statement.Valid() || statement.Step() != SQLITE_ROW)
        return fallback;
    return statement.Int64(0);
}

int CSqliteDb::LastCode() const
{
    // Without a connection there is no handle to ask, so SQLITE_MISUSE is reported.
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_MISUSE;
}

std::string CSqliteDb::LastError() const
{
    return m_db ? sqlite3_errmsg(m_db) : "no database";
}

} // namespace kx
