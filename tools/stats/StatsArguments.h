#pragma once

#include <cstdint>
#include <string>

namespace kx {

// Exit codes of kx_faq_stats.
enum class StatsStatus : int {
    Ok = 0,
    BadArguments = 2,
    MissingJournal = 3, // no file at the path
    UnreadableJournal = 4, // a folder, no permission, or an I/O error
    NotAJournal = 5, // not an SQLite file, or one without a journal
    ExportFailed = 6, // the --export-rows file cannot be written
};

enum class StatsFormat { Text, Csv, Json };

// What the command line asks for.
struct StatsArguments {
    std::string journal; // file or folder; empty: the station's journal.sqlite (its data folder)
    StatsFormat format = StatsFormat::Text;
    bool haveSince = false;
    std::int64_t sinceMs = 0;
    bool haveUntil = false;
    std::int64_t untilMs = 0; // excluded
    bool today = false; // since local midnight (resolved by the caller, who knows the time)
    bool exportRows = false;
    std::string exportPath; // "-": standard output, in place of the figures
    bool help = false;
};

// Parses argv (argv[0] is the program name). A date alone in --until takes in that whole day.
// On failure returns false with a one-line reason. Any thread.
bool ParseStatsArguments(int argc, const char* const* argv, StatsArguments& arguments, std::string& error);

// The --help text, exit codes included.
const char* StatsUsage();

} // namespace kx
