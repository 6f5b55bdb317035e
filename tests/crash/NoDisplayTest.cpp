// A station started where no window can be opened says so in one line and exits with 1; it is not a
// crash, so no report file appears beside the executable (neither error_log.txt nor the provisional
// one) and no notice is shown. Each case runs a copy of the station in a directory of its own.

#include "tests/support/ChildProcess.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct DisplayCase {
    const char* name;
    std::vector<std::string> environment; // added to the environment without any display
};

void PrintTo(const DisplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class StationWithoutDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kx_no_display_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // Runs a copy of the station with args where no display exists (the runtime folder is empty,
    // so no Wayland socket either) and `with` added to the environment.
    kx::test::ChildOutcome RunStation(const std::vector<std::string>& args, std::vector<std::string> with)
    {
        const std::string exe = m_dir + "/kx_faq_server";
        fs::copy_file(KX_FAQ_SERVER, exe);
        with.push_back("XDG_RUNTIME_DIR=" + m_dir);
        const std::vector<std::string> env = kx::test::ChildEnvironment(
            {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "KX_CRASH_NOTICE_FILE"}, with);
        std::vector<std::string> argv {exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return kx::test::RunChild(argv, env, std::chrono::minutes(1));
    }

    // Names in the station's folder: only the station itself when nothing was written.
    std::vector<std::string> FolderContents() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string m_dir;
};

class NoDisplayTest : public StationWithoutDisplayTest, public ::testing::WithParamInterface<DisplayCase> { };

TEST_P(NoDisplayTest, SaysSoInOneLineAndExitsWithoutAReport)
{
    const kx::test::ChildOutcome outcome = RunStation({}, GetParam().environment);

    ASSERT_TRUE(outcome.finished) << "the station did not end";
    EXPECT_TRUE(outcome.Exited(1)) << "status " << outcome.status << "\n" << outcome.err;
    ASSERT_FALSE(outcome.err.empty());
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "not one line:\n" << outcome.err;
    EXPECT_NE(outcome.err.find("display"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(FolderContents(), std::vector<std::string> {"kx_faq_server"}) << "a report or another file was written";
}

INSTANTIATE_TEST_SUITE_P(Displays, NoDisplayTest,
    ::testing::Values(DisplayCase {"no display at all", {}}, DisplayCase {"a display nobody serves", {"DISPLAY=:4711"}},
        DisplayCase {"X11 asked for without a display", {"QT_QPA_PLATFORM=xcb"}},
        DisplayCase {"Wayland asked for without a socket", {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-9"}}));

// The notice of a crash cannot open its box either: its text goes to stderr instead of Qt's abort,
// which would add a second report.
TEST_F(StationWithoutDisplayTest, CrashNoticeGoesToStderr)
{
    const kx::test::ChildOutcome outcome = RunStation({"--kx-crash-notice", "the notice text"}, {});

    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.Exited(0)) << "status " << outcome.status << "\n" << outcome.err;
    EXPECT_EQ(outcome.err, "the notice text\n");
    EXPECT_EQ(FolderContents(), std::vector<std::string> {"kx_faq_server"});
}

} // namespace
