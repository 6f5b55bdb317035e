/*
 * Turns the kx_faq_stats command line into a StatsArguments and a one-line error, and holds its
 * help text. ParseStatsArguments walks argv once. Plain flags set fields directly, the three
 * valued options go through TakeValue, which takes either the next argument or the text after "=",
 * and ParseBound turns --since and --until values into milliseconds. Checks that need the whole
 * line, such as --today against --since, run after the loop, so the order of options on the line
 * does not matter.
 */
#include "tools/stats/StatsArguments.h"

#include "journal/JournalTime.h"

#include <string_view>

namespace kx {

namespace {

// "--name value" or "--name=value"; advances i past what it takes.
bool TakeValue(int argc, const char* const* argv, int& i, std::string_view name, std::string& value, bool& matched)
{
    // Returns false only when the bare name is the last argument; every other case returns true,
    // and matched tells whether argv[i] was this option. With "--since=x", value is "x" and i
    // stays put; with "--since x", i moves onto "x" so the caller's loop skips it.
    const std::string_view arg = argv[i];
    matched = false;
    if (arg == name) {
        matched = true;
        if (i + 1 >= argc)
            return false;
        value = argv[++i];
        return true;
    }
    // The '=' check keeps a longer option such as "--since-x" from matching "--since"; "--since="
    // matches with an empty value, which the caller must reject.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        matched = true;
        value = std::string(arg.substr(name.size() + 1));
        return true;
    }
    return true;
}

bool ParseBound(const std::string& text, bool until, std::int64_t& ms, std::string& error)
{
    bool dateOnly = false;
    if (!ParseJournalTime(text, ms, dateOnly)) {
        error = "not a date or time: \"" + text + "\" (use YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)";
        return false;
    }
    // --since keeps the parsed instant as it is; only an --until given as a bare date is moved to
    // the next local midnight, so that, with untilMs excluded, the named day is counted in full.
    if (until && dateOnly) {
        // The next local midnight, found from noon so that a 23- or 25-hour day still lands on it.
        ms = LocalDayStartMs(ms + kMsPerDay + 12 * kMsPerHour);
    }
    return true;
}

} // namespace

bool ParseStatsArguments(int argc, const char* const* argv, StatsArguments& arguments, std::string& error)
{
    // Reset first so that no field from an earlier call survives into this one.
    arguments = StatsArguments {};
    bool formatGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string value;
        bool matched = false;
        // --help only sets a flag and parsing goes on, so a later bad argument still fails the
        // call.
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
            continue;
        }
        if (arg == "--csv" || arg == "--json") {
            if (formatGiven) {
                error = "give only one of --csv and --json";
                return false;
            }
            formatGiven = true;
            arguments.format = arg == "--csv" ? StatsFormat::Csv : StatsFormat::Json;
            continue;
        }
        if (arg == "--today") {
            arguments.today = true;
            continue;
        }
        // Each name is tried in turn. Every TakeValue call rewrites matched, so after the loop it
        // is true only if some name took argv[i] and the loop broke. A repeated --since or --until
        // silently replaces the earlier value.
        for (const char* name : {"--since", "--until", "--export-rows"}) {
            if (!TakeValue(argc, argv, i, name, value, matched)) {
                error = std::string(name) + " needs a value";
                return false;
            }
            if (!matched)
                continue;
            if (std::string_view(name) == "--export-rows") {
                if (value.empty()) {
                    error = "--export-rows needs a file name or -";
                    return false;
                }
                arguments.exportRows = true;
                arguments.exportPath = value;
            } else {
                const bool until = std::string_view(name) == "--until";
                std::int64_t& ms = until ? arguments.untilMs : arguments.sinceMs;
                if (!ParseBound(value, until, ms, error))
                    return false;
                (until ? arguments.haveUntil : arguments.haveSince) = true;
            }
            break;
        }
        if (matched)
            continue;
        // A lone "-" is not an option, so it is taken as the journal path.
        if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + std::string(arg);
            return false;
        }
        if (!arguments.journal.empty()) {
            error = "give one journal only";
            return false;
        }
        arguments.journal = std::string(arg);
    }
    if (arguments.today && arguments.haveSince) {
        error = "give only one of --today and --since";
        return false;
    }
    // Equal bounds are refused too, since the range would be empty with until excluded. --today is
    // not checked against --until here because the caller turns it into a start time later.
    if (arguments.haveSince && arguments.haveUntil && arguments.sinceMs >= arguments.untilMs) {
        error = "--since must come before --until";
        return false;
    }
    return true;
}

const char* StatsUsage()
{
    return "Usage: kx_faq_stats [options] [JOURNAL]\n"
           "Figures from an answer journal: questions per outcome, answer and waiting times per\n"
           "request type, answers per hour over 24 hours, and the answer-time distribution.\n"
           "\n"
           "JOURNAL            journal.sqlite, or the folder that holds it\n"
           "                   (default: the station's journal.sqlite: beside this\n"
           "                   program, or in the user's data folder when this\n"
           "                   program's folder cannot be written)\n"
           "--since TIME       questions that ended at TIME or later\n"
           "--until TIME       questions that ended before TIME; a date alone takes in that day\n"
           "--today            questions that ended since local midnight\n"
           "                   TIME: YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (a space may\n"
           "                   stand for the T), local time; a trailing Z means UTC\n"
           "--csv              figures as CSV records: section,type,key,value\n"
           "--json             figures as one JSON object\n"
           "--export-rows FILE the rows of the range as CSV (RFC 4180) to FILE; '-' writes them to\n"
           "                   standard output in place of the figures\n"
           "--help             this text\n"
           "\n"
           "Times are in seconds (CSV and JSON: milliseconds). Median and 90th percentile use the\n"
           "nearest rank: of n sorted values, the one at rank ceil(p * n / 100). Answers per hour run\n"
           "over the 24 local clock hours up to now, or up to the end of --until.\n"
           "\n"
           "Exit codes: 0 done, 2 bad arguments, 3 no journal at the path, 4 journal cannot be\n"
           "read, 5 not a journal, 6 export file cannot be written.\n";
}

} // namespace kx
