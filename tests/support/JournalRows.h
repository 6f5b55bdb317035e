#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kx::test {

// One row of a hand-made journal; an empty outcome is stored as NULL (still waiting).
struct JournalRow {
    std::int64_t arrivedMs = 0;
    std::optional<std::int64_t> shownMs;
    std::optional<std::int64_t> endedMs;
    std::string outcome;
    std::uint32_t type = 0;
    std::string client = "127.0.0.1:40000";
    std::uint32_t clientId = 0;
    std::string tag;
    std::string answer;
    std::uint32_t frames = 1;
    std::uint64_t bytes = 0;
    std::string picture;
};

// Creates the journal at path (or opens it) with the current schema and adds count rows made by
// row(i), in one transaction. False on any failure.
bool WriteJournalRows(const std::string& path, std::size_t count, const std::function<JournalRow(std::size_t)>& row);

// Runs sql on the SQLite file at path (created if missing). False on failure.
bool JournalExec(const std::string& path, const std::string& sql);

// The first column of the first row of sql on the journal at path (read-only); fallback when
// there is none or it fails.
std::int64_t JournalQueryInt(const std::string& path, const std::string& sql, std::int64_t fallback = -1);
std::string JournalQueryText(const std::string& path, const std::string& sql);

} // namespace kx::test
