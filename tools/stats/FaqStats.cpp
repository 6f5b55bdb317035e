#include "tools/stats/FaqStats.h"

#include "journal/JournalReader.h"
#include "journal/JournalSchema.h"
#include "journal/JournalTime.h"
#include "platform/ExePath.h"
#include "tools/stats/StatsArguments.h"
#include "tools/stats/StatsReport.h"

#include <fstream>
#include <sys/stat.h>

namespace kx {

namespace {

int Status(StatsStatus status)
{
    return static_cast<int>(status);
}

// The argument as given, or the journal inside it when it names a folder.
std::string JournalPath(const std::string& given)
{
    if (given.empty())
        return StationDataPath(kJournalFileName); // where the station beside this program keeps it
    struct stat info { };
    if (stat(given.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return JournalPathIn(given);
    return given;
}

StatsStatus OpenStatus(JournalReadStatus status)
{
    switch (status) {
    case JournalReadStatus::Ok:
        return StatsStatus::Ok;
    case JournalReadStatus::Missing:
        return StatsStatus::MissingJournal;
    case JournalReadStatus::NotAJournal:
        return StatsStatus::NotAJournal;
    case JournalReadStatus::Unreadable:
        break;
    }
    return StatsStatus::UnreadableJournal;
}

// The range the arguments ask for; false (with the reason on err) when it is empty.
bool RangeOf(const StatsArguments& arguments, std::int64_t nowMs, JournalRange& range, std::ostream& err)
{
    if (arguments.today)
        range.fromMs = LocalDayStartMs(nowMs);
    if (arguments.haveSince)
        range.fromMs = arguments.sinceMs;
    if (arguments.haveUntil)
        range.toMs = arguments.untilMs;
    if (range.fromMs >= range.toMs) {
        err << "kx_faq_stats: the range is empty (--until is not after --since or today's start)\n";
        return false;
    }
    return true;
}

StatsStatus OpenJournal(CJournalReader& reader, const std::string& path, std::ostream& err)
{
    std::string error;
    const StatsStatus opened = OpenStatus(reader.Open(path, error));
    if (opened != StatsStatus::Ok) {
        const char* what = opened == StatsStatus::MissingJournal ? "no journal at"
            : opened == StatsStatus::NotAJournal                 ? "not a journal:"
                                                                 : "cannot read";
        err << "kx_faq_stats: " << what << " " << path << " (" << error << ")\n";
    }
    return opened;
}

// --export-rows: the rows of the range to the file, or to out for "-".
StatsStatus ExportRows(CJournalReader& reader, const StatsArguments& arguments, const JournalRange& range,
    std::ostream& out, std::ostream& err)
{
    const bool toStdout = arguments.exportPath == "-";
    std::ofstream file;
    if (!toStdout) {
        file.open(arguments.exportPath, std::ios::binary | std::ios::trunc);
        if (!file) {
            err << "kx_faq_stats: cannot write " << arguments.exportPath << "\n";
            return StatsStatus::ExportFailed;
        }
    }
    std::ostream& rows = toStdout ? out : file;
    std::string error;
    if (!reader.ExportRows(range, rows, error) || !rows.flush()) {
        err << "kx_faq_stats: the rows could not be exported (" << error << ")\n";
        return toStdout || !reader.IsOpen() ? StatsStatus::UnreadableJournal : StatsStatus::ExportFailed;
    }
    return StatsStatus::Ok;
}

// The figures of the range in the form asked for.
StatsStatus PrintFigures(CJournalReader& reader, const StatsArguments& arguments, const JournalRange& range,
    const std::string& path, std::int64_t nowMs, std::ostream& out, std::ostream& err)
{
    // Answers per hour run up to the range's last moment, or up to now.
    const std::int64_t hoursEnd = arguments.haveUntil ? range.toMs - 1 : nowMs;
    JournalFigures figures;
    std::string error;
    if (!reader.Figures(range, hoursEnd, figures, error)) {
        err << "kx_faq_stats: cannot read " << path << " (" << error << ")\n";
        return StatsStatus::UnreadableJournal;
    }
    switch (arguments.format) {
    case StatsFormat::Text:
        WriteStatsText(out, path, figures);
        break;
    case StatsFormat::Csv:
        WriteStatsCsv(out, figures);
        break;
    case StatsFormat::Json:
        WriteStatsJson(out, path, figures);
        break;
    }
    out.flush();
    return StatsStatus::Ok;
}

} // namespace

int RunFaqStats(int argc, const char* const* argv, std::ostream& out, std::ostream& err, std::int64_t nowMs)
{
    StatsArguments arguments;
    std::string error;
    if (!ParseStatsArguments(argc, argv, arguments, error)) {
        err << "kx_faq_stats: " << error << "\nTry kx_faq_stats --help.\n";
        return Status(StatsStatus::BadArguments);
    }
    if (arguments.help) {
        out << StatsUsage();
        return Status(StatsStatus::Ok);
    }
    JournalRange range;
    if (!RangeOf(arguments, nowMs, range, err))
        return Status(StatsStatus::BadArguments);
    const std::string path = JournalPath(arguments.journal);
    CJournalReader reader;
    if (const StatsStatus opened = OpenJournal(reader, path, err); opened != StatsStatus::Ok)
        return Status(opened);
    if (arguments.exportRows) {
        const StatsStatus exported = ExportRows(reader, arguments, range, out, err);
        if (exported != StatsStatus::Ok || arguments.exportPath == "-")
            return Status(exported);
    }
    return Status(PrintFigures(reader, arguments, range, path, nowMs, out, err));
}

} // namespace kx
