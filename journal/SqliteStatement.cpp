/*
 * Owns one prepared statement. The constructor compiles SQL against a connection's handle, Bind
 * and BindNull fill parameters, Step runs it, Reset readies it for the next run, and the column
 * readers view the current row. A failed prepare leaves the handle null, which Valid reports; the
 * other calls are then made on that null handle.
 */
#include "journal/SqliteStatement.h"

#include "journal/SqliteDb.h"

namespace kx {

CSqliteStatement::CSqliteStatement(CSqliteDb& db, const char* sql)
{
    // A length of -1 makes SQLite read sql up to its terminating NUL; only the first statement in
    // it is compiled, because the tail is discarded.
    if (sqlite3_prepare_v2(db.Handle(), sql, -1, &m_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
}

CSqliteStatement::~CSqliteStatement()
{
    sqlite3_finalize(m_statement);
}

void CSqliteStatement::Bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_statement, index, value);
}

void CSqliteStatement::Bind(int index, std::string_view text)
{
    // A null pointer would bind SQL NULL; an empty text stays an empty text.
    sqlite3_bind_text64(m_statement, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void CSqliteStatement::BindNull(int index)
{
    sqlite3_bind_null(m_statement, index);
}

int CSqliteStatement::Step()
{
    return sqlite3_step(m_statement);
}

void CSqliteStatement::Reset()
{
    sqlite3_reset(m_statement);
    // Reset alone keeps the earlier values; clearing them means any parameter that the next run
    // does not bind is NULL.
    sqlite3_clear_bindings(m_statement);
}

bool CSqliteStatement::IsNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::int64_t CSqliteStatement::Int64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::string_view CSqliteStatement::Text(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    if (!text)
        return {};
    // The byte count is taken after the text pointer, so it is the length of that UTF-8 text; the
    // view stays valid only until the next Step or Reset, or until the statement is finalised.
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column))};
}

} // namespace kx
