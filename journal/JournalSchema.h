#pragma once

#include <string>

namespace kx {

class CSqliteDb;

// The journal file's name; it lives in the folder of cfg.ini.
constexpr char kJournalFileName[] = "journal.sqlite";

// Schema version kept in PRAGMA user_version. A later version only adds columns, indexes or
// tables, so a reader of an older build can still read a newer file.
constexpr int kJournalSchemaVersion = 2;

enum class JournalSchemaStatus {
    Ready,
    NotAJournal, // not an SQLite file, or one that holds something else
    Newer, // written by a later build; left as it is
    Failed, // could not be read or written
};

// folder + "journal.sqlite"; folder may end in '/' or not, and empty means the current folder.
// Any thread.
std::string JournalPathIn(const std::string& folder);

// Brings a writable connection to the current schema: creates it in an empty file and runs each
// later step in a transaction of its own. Same thread as the connection.
JournalSchemaStatus PrepareJournalSchema(CSqliteDb& db, std::string& error);

// Checks that a (read-only) connection holds a journal of version 1 or later. Same thread as
// the connection.
JournalSchemaStatus CheckJournalSchema(CSqliteDb& db, std::string& error);

} // namespace kx
