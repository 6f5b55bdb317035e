#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace kx {

class CSqliteDb;

// One prepared statement of a connection, finalised with the object; values go in only as bound
// parameters. Same thread as its connection.
class CSqliteStatement {
public:
    CSqliteStatement(CSqliteDb& db, const char* sql);
    ~CSqliteStatement();
    CSqliteStatement(const CSqliteStatement&) = delete;
    CSqliteStatement& operator=(const CSqliteStatement&) = delete;

    bool Valid() const { return m_statement != nullptr; }

    // Parameters count from 1.
    void Bind(int index, std::int64_t value);
    void Bind(int index, std::string_view text);
    void BindNull(int index);

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    // Ready for the next run; bindings cleared.
    void Reset();

    // Columns count from 0.
    bool IsNull(int column) const;
    std::int64_t Int64(int column) const;
    std::string_view Text(int column) const;

private:
    sqlite3_stmt* m_statement = nullptr;
};

} // namespace kx
