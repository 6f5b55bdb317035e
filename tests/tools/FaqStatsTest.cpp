// kx_faq_stats: arguments, errors with their exit codes, and the figures of a hand-made journal
// in its three forms. Most cases run the command in-process; a few run the program itself.

#include "tools/stats/FaqStats.h"

#include "tests/journal/HandMadeJournal.h"
#include "tests/journal/TimeZone.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempFolder.h"
#include "tools/stats/StatsArguments.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace kx;
using namespace kx::test;

namespace {

// Exit status and both captured streams of one in-process run.
struct StatsRun {
    int status;
    std::string out;
    std::string err;
};

// Runs kx_faq_stats in-process with kJournalNow as the current time, so --today and the 24-hour
// figures do not depend on the clock.
StatsRun Stats(std::vector<std::string> args)
{
    args.insert(args.begin(), "kx_faq_stats");
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    std::ostringstream out, err;
    const int status = RunFaqStats(static_cast<int>(argv.size()), argv.data(), out, err, kJournalNow);
    return {status, out.str(), err.str()};
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // Searching again from at + 1 also counts overlapping occurrences.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Each test gets a fresh folder holding the hand-made journal and three entries that are not
// journals, used by the error cases.
class FaqStatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteHandMadeJournal(Journal()));
        // A plain text file, for the NotAJournal case.
        std::ofstream(m_folder.File("notes.txt")) << "not a journal\n";
        // An SQLite file of the journal's version whose table questions is someone else's.
        ASSERT_TRUE(JournalExec(m_folder.File("other.sqlite"), "CREATE TABLE questions (x); PRAGMA user_version = 1"));
        // sub/journal.sqlite is a directory, so the folder sub has an entry under the journal's
        // name that cannot be read: the Unreadable case.
        ASSERT_EQ(mkdir(m_folder.File("sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_folder.File("sub/journal.sqlite").c_str(), 0755), 0);
    }
    // Named journal.sqlite, the name the tool looks for when given a folder, so passing
    // m_folder.Path() finds it.
    std::string Journal() const { return m_folder.File("journal.sqlite"); }

    // Local time is UTC during the test, so a bare date such as 2024-05-01 means midnight UTC
    // (1714521600000 ms).
    CTimeZone m_zone {"UTC0"};
    // Members are destroyed in reverse order, so the folder goes before the zone.
    CTempFolder m_folder;
};

// One refused run: the StatsStatus it must exit with and a fragment that stderr must contain.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for the hand-made journal's folder
    StatsStatus status;
    const char* message;
};

class FaqStatsErrorTest : public FaqStatsTest, public ::testing::WithParamInterface<ErrorCase> { };

TEST_P(FaqStatsErrorTest, ExitsWithItsCodeAndSaysWhy)
{
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        // A bare "@" becomes the folder itself and "@/x" becomes the folder followed by /x;
        // FolderWithoutJournal passes / unchanged.
        if (arg[0] == '@')
            arg = m_folder.Path() + arg.substr(1);
    }
    const StatsRun run = Stats(args);
    EXPECT_EQ(run.status, static_cast<int>(GetParam().status));
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    // Every refusal must leave stdout empty.
    EXPECT_EQ(run.out, "");
}

// The name lambda makes each case's name the name of its test.
INSTANTIATE_TEST_SUITE_P(Cases, FaqStatsErrorTest,
    ::testing::Values(
        ErrorCase {"UnknownOption", {"@", "--bogus"}, StatsStatus::BadArguments, "unknown option --bogus"},
        ErrorCase {"SinceWithoutValue", {"@", "--since"}, StatsStatus::BadArguments, "--since needs a value"},
        ErrorCase {"BadDate", {"@", "--until=2024-13-01"}, StatsStatus::BadArguments, "not a date or time"},
        ErrorCase {"TwoFormats", {"@", "--csv", "--json"}, StatsStatus::BadArguments, "only one of --csv"},
        ErrorCase {"BackwardsRange", {"@", "--since", "2024-05-02", "--until", "2024-05-01"}, StatsStatus::BadArguments,
            "--since must come before --until"},
        ErrorCase {"TwoJournals", {"@", "@"}, StatsStatus::BadArguments, "one journal only"},
        ErrorCase {"ExportWithoutFile", {"@", "--export-rows"}, StatsStatus::BadArguments, "--export-rows needs"},
        ErrorCase {"Missing", {"@/none.sqlite"}, StatsStatus::MissingJournal, "no journal at"},
        ErrorCase {"FolderWithoutJournal", {"/"}, StatsStatus::MissingJournal, "no journal at /journal.sqlite"},
        ErrorCase {"NotAJournal", {"@/notes.txt"}, StatsStatus::NotAJournal, "not a journal"},
        ErrorCase {"QuestionsWithoutItsColumns", {"@/other.sqlite"}, StatsStatus::NotAJournal, "not a journal"},
        ErrorCase {"Unreadable", {"@/sub"}, StatsStatus::UnreadableJournal, "cannot read"},
        ErrorCase {"ExportNowhere", {"@", "--export-rows", "@/no/such/folder.csv"}, StatsStatus::ExportFailed,
            "cannot write"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaqStatsTest, TextShowsTheFiguresOfTheRange)
{
    // An --until date includes that whole day, so the range runs up to 2024-05-02 00:00:00 with
    // the end excluded. Lines are checked as fragments of the text, not as the whole output.
    const StatsRun run = Stats({m_folder.Path(), "--since", "2024-05-01", "--until", "2024-05-01"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {
             "Journal: " /* path follows */,
             "Range: questions that ended from 2024-05-01 00:00:00 to 2024-05-02 00:00:00 (local time, end excluded)\n",
             "  answered              17\n",
             "  forwarded              1\n",
             "  total                 23\n",
             "  not ended              1",
             "     0        10          5.000       9.000        7.500      13.500  坐标\n",
             "     1         3          0.700      40.000        0.900      50.000  选项\n",
             "     2         1              -           -        2.000       2.000  其它\n",
             "     9         2          3.000       3.000        3.000       4.000  类型9\n",
             "the 24 hours up to 2024-05-02 00:00\n",
             "  2024-05-01 11:00      10\n",
             "     0       0       1       1       2       5       1       0       0       0       0\n",
         })
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

TEST_F(FaqStatsTest, TodayIsTheSameAsTheDateOfNow)
{
    // kJournalNow falls on 2024-05-01 in UTC, so --today must give the same CSV as --since at that
    // day's midnight with no --until.
    const StatsRun today = Stats({Journal(), "--today", "--csv"});
    const StatsRun date = Stats({Journal(), "--since", "2024-05-01T00:00:00Z", "--csv"});
    ASSERT_EQ(today.status, 0) << today.err;
    EXPECT_EQ(today.out, date.out);
    EXPECT_NE(today.out.find("outcome,,answered,17\r\n"), std::string::npos);
}

TEST_F(FaqStatsTest, CsvHasOneRecordPerFigure)
{
    const StatsRun run = Stats({Journal(), "--csv", "--since", "2024-05-01", "--until", "2024-05-01"});
    ASSERT_EQ(run.status, 0) << run.err;
    // rfind(..., 0) == 0 checks that the output starts with these records; each CSV line ends with
    // CRLF.
    EXPECT_EQ(
        run.out.rfind("section,type,key,value\r\nrange,,since_ms,1714521600000\r\nrange,,until_ms,1714608000000\r\n"
                      "outcome,,answered,17\r\noutcome,,gone,2\r\n",
            0),
        0u);
    // A type without answers prints an empty value, as type 2's answer_median_ms does.
    for (const char* record : {"times,1,answer_median_ms,700\r\n", "times,1,answer_p90_ms,40000\r\n",
             "times,0,wait_p90_ms,13500\r\n", "times,2,answer_median_ms,\r\n", "hourly,,2024-05-01T11:00,10\r\n",
             "distribution,1,30-60,1\r\n", "distribution,9,3-5,2\r\n", "outcome,,not_ended,1\r\n"})
        EXPECT_NE(run.out.find(record), std::string::npos) << record;
    // 2 range + 8 outcome + 5 types x 5 times + 24 hours + 5 types x 10 buckets, and the header.
    EXPECT_EQ(Count(run.out, "\r\n"), 1u + 2 + 8 + 25 + 24 + 50);
}

TEST_F(FaqStatsTest, JsonHoldsTheSameFigures)
{
    const StatsRun run = Stats({Journal(), "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // With no range, since_ms is null and every question counts, giving a total of 25 against 23
    // in the May 1 range.
    for (const char* part : {"\"since_ms\": null",
             "\"outcomes\": {\"answered\": 19, \"gone\": 2, \"rejected\": 1, "
             "\"send_failed\": 1, \"stopped\": 1, \"forwarded\": 1}",
             "\"total\": 25", "\"not_ended\": 1",
             "{\"type\": 0, \"name\": \"坐标\", \"answered\": 12, \"answer_ms\": {\"count\": 12, \"median\": 6000, "
             "\"p90\": 999000}",
             "{\"type\": 2, \"name\": \"其它\", \"answered\": 1, \"answer_ms\": null",
             "\"first_hour\": \"2024-04-30T13:00\", \"counts\": [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, "
             "0, 0, 1, 3, 10, 1]"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
    // Equal numbers of opening and closing braces and brackets give a rough check that the JSON
    // nests.
    EXPECT_EQ(Count(run.out, "{"), Count(run.out, "}"));
    EXPECT_EQ(Count(run.out, "["), Count(run.out, "]"));
}

TEST_F(FaqStatsTest, ExportsRowsToAFileOrInPlaceOfTheFigures)
{
    // With "-", rows go to stdout in place of the figures; --until 2024-04-30 keeps only rows that
    // ended on that day.
    const StatsRun toStdout = Stats({Journal(), "--export-rows", "-", "--until", "2024-04-30"});
    ASSERT_EQ(toStdout.status, 0) << toStdout.err;
    // The header and the two answers of the day before.
    EXPECT_EQ(Count(toStdout.out, "\r\n"), 3u);
    EXPECT_EQ(toStdout.out.rfind("id,arrived_ms,", 0), 0u);

    const std::string file = m_folder.File("rows.csv");
    const StatsRun toFile = Stats({Journal(), "--export-rows", file});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    // Exporting to a file still prints the text figures.
    EXPECT_NE(toFile.out.find("Questions by outcome"), std::string::npos);
    std::ifstream in(file, std::ios::binary);
    std::stringstream rows;
    rows << in.rdbuf();
    EXPECT_EQ(Count(rows.str(), "\r\n"), 1u + 26); // every row, the waiting one too
    EXPECT_NE(rows.str().find(",q5,OK:5,"), std::string::npos);
}

TEST_F(FaqStatsTest, HelpListsTheFormsAndExitCodes)
{
    const StatsRun run = Stats({"--help"});
    // Help goes to stdout with status 0.
    EXPECT_EQ(run.status, 0);
    for (const char* part : {"--since", "--until", "--today", "--csv", "--json", "--export-rows", "YYYY-MM-DDTHH:MM:SS",
             "nearest rank", "Exit codes: 0 done, 2 bad arguments, 3 no journal"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
}

// The program itself: its exit code, and the default journal beside it.
int RunProgram(const std::string& args, const std::string& output)
{
    // Runs the built program through the shell with stdout and stderr both sent to output, which
    // each call overwrites; a status that is not a normal exit gives -1.
    const int status = std::system((std::string(KX_FAQ_STATS) + " " + args + " >" + output + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FaqStatsTest, ProgramLooksBesideItselfByDefault)
{
    const std::string output = m_folder.File("output.txt");
    EXPECT_EQ(RunProgram(Journal() + " --csv", output), 0);
    // With no arguments, the program looks for journal.sqlite in its own directory and must not
    // find one there; output then holds only this run's message.
    EXPECT_EQ(RunProgram("", output), static_cast<int>(StatsStatus::MissingJournal));
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const std::string program = KX_FAQ_STATS;
    // Everything up to and including the last '/' of the program's path, followed by the journal's
    // name.
    const std::string beside = program.substr(0, program.rfind('/') + 1) + "journal.sqlite";
    EXPECT_NE(text.str().find("no journal at " + beside), std::string::npos) << text.str();
}

} // namespace

// Answers per desk: the desk column of the answered questions, most first; answers kept without a
// desk's name (schema 1) are not listed.
TEST(FaqStatsDeskTest, AnswersPerDeskInEveryForm)
{
    CTempFolder folder;
    const std::string path = folder.File("journal.sqlite");
    // Six rows arrived a minute before now, were shown 30 s later and ended within the last
    // second, each i adding a millisecond so the end times differ; only row 5 is not answered.
    ASSERT_TRUE(WriteJournalRows(path, 6, [](std::size_t i) {
        JournalRow row;
        row.arrivedMs = kJournalNow - 60000;
        row.shownMs = kJournalNow - 30000;
        row.endedMs = kJournalNow - 1000 + static_cast<std::int64_t>(i);
        row.outcome = i == 5 ? "gone" : "answered";
        return row;
    }));
    // Desks are set by id: station-b for the first three, window for id 4 and an empty name for
    // the rest.
    ASSERT_TRUE(JournalExec(
        path, "UPDATE questions SET desk = CASE WHEN id <= 3 THEN 'station-b' WHEN id = 4 THEN 'window' ELSE '' END"));
    const StatsRun text = Stats({path});
    ASSERT_EQ(text.status, 0) << text.err;
    // The text lists desks by count, most first.
    EXPECT_NE(
        text.out.find("Answered questions per desk\n         3  station-b\n         1  window\n"), std::string::npos)
        << text.out;
    const StatsRun csv = Stats({path, "--csv"});
    // In CSV the desk records come right before the hourly ones.
    EXPECT_NE(csv.out.find("desk,,station-b,3\r\ndesk,,window,1\r\nhourly"), std::string::npos) << csv.out;
    const StatsRun json = Stats({path, "--json"});
    EXPECT_NE(json.out.find("\"desks\": [{\"desk\": \"station-b\", \"answered\": 3}, {\"desk\": \"window\", "
                            "\"answered\": 1}]"),
        std::string::npos)
        << json.out;
}
