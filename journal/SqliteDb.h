#pragma once

#include <sqlite3.h>
#include <string>

namespace kx {

// One SQLite connection, closed with the object. A connection is used by one thread at a time;
// the owner says which.
class CSqliteDb {
public:
    CSqliteDb() = default;
    ~CSqliteDb();
    CSqliteDb(const CSqliteDb&) = delete;
    CSqliteDb& operator=(const CSqliteDb&) = delete;

    // Opens path with SQLITE_OPEN_* flags (closing any earlier connection). False with the reason.
    bool Open(const std::string& path, int flags, std::string& error);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    sqlite3* Handle() const { return m_db; }

    // Runs statements that return no rows. False with the reason.
    bool Exec(const char* sql, std::string& error);
    // One integer from a query (e.g. a PRAGMA); fallback when there is no row or it fails.
    long long QueryInt(const char* sql, long long fallback);

    // The extended result code and message of the last failed call on this connection.
    int LastCode() const;
    std::string LastError() const;

private:
    sqlite3* m_db = nullptr;
};

} // namespace kx
