// Opening journals read-only, telling what is wrong with a file, and exporting rows.

#include "journal/JournalReader.h"

#include "tests/journal/NoFileOverride.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace kx;
using namespace kx::test;

namespace {

// One shape of file to open: make builds whatever should sit at the path, or nothing, and expected
// is the status Open must return for it.
struct OpenCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    JournalReadStatus expected;
};

class JournalReaderOpenTest : public ::testing::TestWithParam<OpenCase> {
protected:
    CTempFolder m_folder;
};

TEST_P(JournalReaderOpenTest, TellsWhatTheFileIs)
{
    const std::string path = m_folder.File("journal.sqlite");
    GetParam().make(path);
    // Whether the path existed is taken before opening, so that the check at the end can show Open
    // created no file, as in the Missing case.
    struct stat before { };
    const bool existed = stat(path.c_str(), &before) == 0;
    CNoFileOverride asUser;
    CJournalReader reader;
    std::string error;
    EXPECT_EQ(reader.Open(path, error), GetParam().expected);
    // IsOpen must agree with the status, being true only for Ok; every other status must also fill
    // error.
    EXPECT_EQ(reader.IsOpen(), GetParam().expected == JournalReadStatus::Ok);
    if (GetParam().expected != JournalReadStatus::Ok) {
        EXPECT_FALSE(error.empty());
    }
    struct stat after { };
    EXPECT_EQ(stat(path.c_str(), &after) == 0, existed); // never created
}

INSTANTIATE_TEST_SUITE_P(Files, JournalReaderOpenTest,
    ::testing::Values(OpenCase {"Journal",
                          [](const std::string& path) {
                              // One default row is enough for a file the reader takes as a
                              // journal.
                              ASSERT_TRUE(WriteJournalRows(path, 1, [](std::size_t) { return JournalRow {}; }));
                          },
                          JournalReadStatus::Ok},
        OpenCase {"Missing", [](const std::string&) {}, JournalReadStatus::Missing},
        OpenCase {"Folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
            JournalReadStatus::Unreadable},
        OpenCase {"NoPermission",
            [](const std::string& path) {
                ASSERT_TRUE(WriteJournalRows(path, 1, [](std::size_t) { return JournalRow {}; }));
                // Mode 0 leaves the file in place without read permission, which must give
                // Unreadable rather than Missing.
                ASSERT_EQ(chmod(path.c_str(), 0), 0);
            },
            JournalReadStatus::Unreadable},
        OpenCase {"Text", [](const std::string& path) { std::ofstream(path) << "id,outcome\n1,answered\n"; },
            JournalReadStatus::NotAJournal},
        OpenCase {"Empty", [](const std::string& path) { std::ofstream {path}; }, JournalReadStatus::NotAJournal},
        OpenCase {"OtherDatabase",
            [](const std::string& path) { ASSERT_TRUE(JournalExec(path, "CREATE TABLE questions (x)")); },
            JournalReadStatus::NotAJournal}),
    [](const auto& info) { return std::string(info.param.name); });

class JournalExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Row 0 has ended and carries a comma in its tag and quotes in its answer; row 1 is still
        // waiting, and its tag holds CR LF and non-ASCII text, so the export has to quote both.
        ASSERT_TRUE(WriteJournalRows(Path(), 2, [](std::size_t i) {
            JournalRow row;
            if (i == 0) {
                row.arrivedMs = 1000;
                row.shownMs = 1500;
                row.endedMs = 2000;
                row.outcome = "answered";
                row.clientId = 5;
                row.tag = "a,b";
                row.answer = "OK:\"x\"";
                row.bytes = 123;
                row.picture = "2024-05-01-12-00-00.jpg";
            } else {
                row.arrivedMs = 3000;
                row.type = 1;
                row.tag = "第一行\r\n第二行";
            }
            return row;
        }));
        std::string error;
        ASSERT_EQ(m_reader.Open(Path(), error), JournalReadStatus::Ok) << error;
    }
    std::string Path() const { return m_folder.File("journal.sqlite"); }

    CTempFolder m_folder;
    CJournalReader m_reader;
};

const char kHeader[] = "id,arrived_ms,shown_ms,ended_ms,outcome,type,client,client_id,tag,answer,frames,bytes,"
                       "picture,forwarded_to\r\n";
// A field holding a comma or a quote is wrapped in quotes and each inner quote is doubled, so
// OK:"x" becomes "OK:""x""", while unset fields such as forwarded_to are left empty.
const char kEnded[] = "1,1000,1500,2000,answered,0,127.0.0.1:40000,5,\"a,b\",\"OK:\"\"x\"\"\",1,123,"
                      "2024-05-01-12-00-00.jpg,\r\n";
// The waiting row has empty shown, ended and outcome fields, and its CR LF stays inside the quoted
// tag, so the line break does not end the record.
const char kWaiting[] = "2,3000,,,,1,127.0.0.1:40000,0,\"第一行\r\n第二行\",,1,0,,\r\n";

TEST_F(JournalExportTest, WritesEveryColumnAsRfc4180)
{
    std::ostringstream out;
    std::string error;
    // An empty range exports every row, the waiting one included.
    ASSERT_TRUE(m_reader.ExportRows({}, out, error)) << error;
    EXPECT_EQ(out.str(), std::string(kHeader) + kEnded + kWaiting);
}

TEST_F(JournalExportTest, ARangeTakesOnlyQuestionsThatEndedInIt)
{
    // A row is taken when its end falls in the range: {2000, 2001} takes the row that ended at
    // 2000 and {0, 2000} does not, so the start counts and the end does not; the waiting row has
    // no end and is never taken.
    const std::vector<std::pair<JournalRange, std::string>> cases = {
        {{0, 10000}, std::string(kHeader) + kEnded},
        {{2000, 2001}, std::string(kHeader) + kEnded},
        {{0, 2000}, kHeader},
    };
    for (const auto& [range, expected] : cases) {
        std::ostringstream out;
        std::string error;
        ASSERT_TRUE(m_reader.ExportRows(range, out, error)) << error;
        EXPECT_EQ(out.str(), expected);
    }
}

} // namespace
