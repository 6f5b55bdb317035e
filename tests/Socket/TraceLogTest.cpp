#include "Socket/TraceLog.h"

#include "Socket/DeferredTrace.h"
#include "SocketTestSupport.h"
#include "tests/support/Descriptors.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace kx {
namespace {

namespace fs = std::filesystem;

std::tm Day(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    std::tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct PathCase {
    const char* path;
    int result;
    int kind;
    const char* directory;
    const char* base;
    const char* extension;
};

class TraceLogPathTest : public testing::TestWithParam<PathCase> { };

TEST_P(TraceLogPathTest, SplitsThePath)
{
    const PathCase& c = GetParam();
    CTraceLog log;
    EXPECT_EQ(log.SetLogPath(c.path), c.result);
    EXPECT_EQ(log.Kind(), c.kind);
    EXPECT_STREQ(log.Directory(), c.directory);
    EXPECT_STREQ(log.BaseName(), c.base);
    EXPECT_STREQ(log.Extension(), c.extension);
    EXPECT_EQ(log.Enabled(), c.result == 1);
}

const std::string kLongName(300, 'n');
const std::string kLongPath = "/tmp/" + kLongName + ".log";

INSTANTIATE_TEST_SUITE_P(Paths, TraceLogPathTest,
    testing::Values(PathCase {R"(c:\\test\test.log)", 1, 1, R"(c:\\test\)", "test", "log"},
        PathCase {R"(c:\test\test.log)", -1, -1, "", "", ""}, // one backslash after the colon
        PathCase {R"(\\server\share\logs\net.txt)", 1, 2, R"(\\server\share\logs\)", "net", "txt"},
        PathCase {R"(\\server)", -1, -1, "", "", ""}, PathCase {R"(\\server\share)", -1, -1, "", "", ""},
        PathCase {R"(\\server\share\)", -1, -1, "", "", ""}, PathCase {R"(c:\\)", -1, -1, "", "", ""},
        PathCase {R"(c:\\a.b.log)", 1, 1, R"(c:\\)", "a", "b.log"},
        PathCase {R"(c:\\logs\trace)", 1, 1, R"(c:\\logs\)", "trace", ""},
        PathCase {R"(c:\\logs\.log)", -1, 1, R"(c:\\logs\)", "", "log"}, // accepted form, empty name: off
        PathCase {"/var/kx/trace/test.log", 1, 3, "/var/kx/trace/", "test", "log"},
        PathCase {"/t.log", 1, 3, "/", "t", "log"}, PathCase {"/", -1, -1, "", "", ""},
        PathCase {"trace/test.log", -1, -1, "", "", ""}, PathCase {"", -1, -1, "", "", ""},
        PathCase {kLongPath.c_str(), -1, -1, "", "", ""}));

TEST(TraceLogTest, RejectedPathKeepsTheEarlierSettings)
{
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath("/tmp/kx/a.log"), 1);
    EXPECT_EQ(log.SetLogPath(R"(c:\x.log)"), -1);
    EXPECT_EQ(log.SetLogPath(nullptr), -1);
    EXPECT_STREQ(log.Directory(), "/tmp/kx/");
    EXPECT_STREQ(log.BaseName(), "a");
}

TEST(TraceLogTest, WindowsFormsMapBelowTheLocalRoot)
{
    test::CTempDir root;
    struct {
        const char* path;
        std::string file;
    } const cases[] = {
        {R"(c:\\test\test.log)", "c/test/test20260314.log"},
        {R"(\\server\share\logs\net.txt)", "server/share/logs/net20260314.txt"},
        {R"(d:\\deep\er\trace)", "d/deep/er/trace20260314"},
    };
    for (const auto& c : cases) {
        CTraceLog log;
        log.SetWindowsRoot(root.Path().string());
        ASSERT_EQ(log.SetLogPath(c.path), 1);
        EXPECT_EQ(log.DayFileName(Day(2026, 3, 14)), root.Dir() + c.file);
        EXPECT_EQ(log.WriteLine(Day(2026, 3, 14), "f.cpp", 1, "m"), 1);
        EXPECT_TRUE(fs::is_regular_file(root.Path() / c.file)) << c.file;
    }
}

TEST(TraceLogTest, UnsetTraceWritesNothing)
{
    test::CTempDir root;
    CTraceLog log;
    log.SetWindowsRoot(root.Path().string());
    EXPECT_EQ(WriteTrace(&log, "f.cpp", 1, "x %d", 1), 1);
    EXPECT_EQ(WriteTrace(nullptr, "f.cpp", 1, "x"), 1);
    EXPECT_EQ(log.SetLogPath(R"(c:\logs\a.log)"), -1); // rejected: still off
    EXPECT_EQ(WriteTrace(&log, "f.cpp", 1, "x"), 1);
    EXPECT_TRUE(fs::is_empty(root.Path()));
}

TEST(TraceLogTest, FirstLineCreatesDirectoriesAndFileAndLinesAppend)
{
    test::CTempDir root;
    const std::string cwd = fs::current_path().string();
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "a/b/c/test.log").c_str()), 1);
    ASSERT_EQ(log.WriteLine(Day(2026, 3, 14, 9, 5, 7), R"(D:\src\Socket\IOCPNet.cpp)", 412,
                  "Read-Q is full. Set a bigger Read-Q."),
        1);
    ASSERT_EQ(log.WriteLine(Day(2026, 3, 14, 9, 5, 8), "x.cpp", 3, "second"), 1);
    EXPECT_EQ(test::ReadAll(root.Path() / "a/b/c/test20260314.log"),
        "File: D:\\src\\Socket\\IOCPNet.cpp, Line: 412, Msg: Read-Q is full. Set a bigger Read-Q., "
        "Date: 2026/03/14, Time: 09:05:07\r\n"
        "File: x.cpp, Line: 3, Msg: second, Date: 2026/03/14, Time: 09:05:08\r\n");
    EXPECT_EQ(fs::current_path().string(), cwd);
}

TEST(TraceLogTest, LinesAroundMidnightGoToTwoFiles)
{
    test::CTempDir root;
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "t.log").c_str()), 1);
    ASSERT_EQ(log.WriteLine(Day(2025, 12, 31, 23, 59, 59), "f", 1, "old"), 1);
    ASSERT_EQ(log.WriteLine(Day(2026, 1, 1, 0, 0, 0), "f", 2, "new"), 1);
    EXPECT_NE(test::ReadAll(root.Path() / "t20251231.log").find("Msg: old"), std::string::npos);
    EXPECT_NE(test::ReadAll(root.Path() / "t20260101.log").find("Msg: new"), std::string::npos);
}

TEST(TraceLogTest, UnwritableDirectoryFails)
{
    test::CTempDir root;
    std::ofstream(root.Path() / "file") << "x";
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "file/sub/t.log").c_str()), 1);
    EXPECT_EQ(WriteTrace(&log, "f", 1, "m"), -1);
}

TEST(TraceLogTest, OverlongMessageIsCutButStaysOneLine)
{
    test::CTempDir root;
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "t.log").c_str()), 1);
    const std::string huge(CTraceLog::kBufferSize + 100, 'x');
    ASSERT_EQ(WriteTrace(&log, "f", 1, "%s", huge.c_str()), 1);
    const std::string text = test::ReadTree(root.Path());
    EXPECT_EQ(text.size(), CTraceLog::kBufferSize - 1);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// Lines kept while locks are held are written when the keeper's scope ends (or at Flush), in order,
// with their own file, line and text; beyond its capacity nothing more is kept.
TEST(TraceLogTest, DeferredLinesAreWrittenWhenTheirScopeEnds)
{
    test::CTempDir root;
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "t.log").c_str()), 1);
    {
        CDeferredTrace later(&log);
        KX_TRACE_LATER(later, "first %d", 1);
        KX_TRACE_LATER(later, "%s", std::string(CDeferredTrace::kMessageSize + 50, 'm').c_str());
        EXPECT_EQ(test::ReadTree(root.Path()), "");
        later.Flush();
        const std::string flushed = test::ReadTree(root.Path());
        EXPECT_NE(flushed.find("Msg: first 1, Date: "), std::string::npos) << flushed;
        EXPECT_NE(
            flushed.find("Msg: " + std::string(CDeferredTrace::kMessageSize - 1, 'm') + ", Date: "), std::string::npos);
        for (int i = 0; i < CDeferredTrace::kCapacity + 3; ++i)
            KX_TRACE_LATER(later, "kept %d", i);
        EXPECT_EQ(test::ReadTree(root.Path()), flushed);
    }
    std::istringstream text(test::ReadTree(root.Path()));
    std::string line;
    std::vector<std::string> kept;
    while (std::getline(text, line)) {
        ASSERT_EQ(line.rfind("File: tests/Socket/TraceLogTest.cpp, Line: ", 0), 0u) << line;
        if (const auto at = line.find("Msg: kept "); at != std::string::npos)
            kept.push_back(line.substr(at + 5, line.find(", Date: ") - at - 5));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < CDeferredTrace::kCapacity; ++i)
        expected.push_back("kept " + std::to_string(i));
    EXPECT_EQ(kept, expected);
}

// The same message over and over (one client repeating a failure) makes one line and, at the end,
// one line with the count; the counts add up to every message.
TEST(TraceLogTest, RepeatedMessagesAreWrittenOnceWithTheirCount)
{
    constexpr int kRepeats = 1000;
    test::CTempDir root;
    {
        CTraceLog log;
        ASSERT_EQ(log.SetLogPath((root.Dir() + "t.log").c_str()), 1);
        for (int i = 0; i < kRepeats; ++i) {
            ASSERT_EQ(WriteTrace(&log, "Socket/X.cpp", 7, "Allocate is failed."), 1);
            ASSERT_EQ(WriteTrace(&log, "Socket/Y.cpp", 9, "Put is failed."), 1);
        }
    } // the settings end: what is still counted is written
    std::istringstream text(test::ReadTree(root.Path()));
    std::string line;
    int lines = 0;
    std::map<std::string, long> seen;
    while (std::getline(text, line)) {
        ++lines;
        char file[64] = {}, message[128] = {};
        int at = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "File: %63[^,], Line: %d, Msg: %127[^,], Date: ", file, &at, message), 3)
            << line;
        std::string msg = message;
        long count = 1;
        if (const auto repeated = msg.find(" ... repeated "); repeated != std::string::npos) {
            count = std::stol(msg.substr(repeated + 14));
            EXPECT_EQ(msg.substr(msg.size() - 6), " times") << line;
            msg.resize(repeated);
        }
        seen[std::string(file) + ":" + std::to_string(at) + ":" + msg] += count;
    }
    EXPECT_EQ(seen,
        (std::map<std::string, long> {
            {"Socket/X.cpp:7:Allocate is failed.", kRepeats}, {"Socket/Y.cpp:9:Put is failed.", kRepeats}}));
    EXPECT_LT(lines, 20); // one line and one count per message and repeat window
}

// A day's file stops growing at 10 MiB; its last line says so, once, whoever writes to it next.
TEST(TraceLogTest, DayFileStopsAtItsLimitWithOneLastLine)
{
    constexpr std::uintmax_t kLimit = 10 * 1024 * 1024;
    static_assert(CTraceLog::kDayFileLimit == kLimit);
    test::CTempDir root;
    const std::string path = root.Dir() + "t.log";
    const std::string big(100 * 1024, 'b');
    for (int writer = 0; writer < 2; ++writer) {
        CTraceLog log;
        ASSERT_EQ(log.SetLogPath(path.c_str()), 1);
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(log.WriteLine(Day(2026, 3, 14), "f.cpp", i, (big + std::to_string(writer)).c_str()), 1);
    }
    const fs::path file = root.Path() / "t20260314.log";
    EXPECT_LE(fs::file_size(file), kLimit);
    EXPECT_GT(fs::file_size(file), kLimit - 2 * big.size());
    const std::string text = test::ReadAll(file);
    const std::string notice = "Msg: The trace file reached its limit of 10485760 bytes. No more lines are written "
                               "to it today., Date: 2026/03/14, Time: 12:00:00\r\n";
    const auto at = text.find(notice);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(at + notice.size(), text.size());
    EXPECT_EQ(text.find(notice), text.rfind(notice));
    EXPECT_EQ(text.rfind("File: f.cpp, Line: ", at), text.rfind('\n', at - 1) + 1); // one whole line
    // The next day starts a new file.
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath(path.c_str()), 1);
    ASSERT_EQ(log.WriteLine(Day(2026, 3, 15), "f.cpp", 1, "next day"), 1);
    EXPECT_NE(test::ReadAll(root.Path() / "t20260315.log").find("Msg: next day, "), std::string::npos);
}

// At the descriptor limit (where the accept failures it reports come from) a line still gets out.
TEST(TraceLogTest, ALineIsWrittenWhenNoDescriptorIsFree)
{
    test::CTempDir root;
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "new/t.log").c_str()), 1);
    {
        test::CNoFreeDescriptor limit;
        ASSERT_TRUE(limit.Active());
        EXPECT_EQ(KX_TRACE(&log, "GetQueuedCompletionStatus is failed. Error Code = %d", 24), 1);
        EXPECT_EQ(KX_TRACE(&log, "second"), 1);
    }
    const std::string text = test::ReadTree(root.Path());
    EXPECT_NE(text.find("Msg: GetQueuedCompletionStatus is failed. Error Code = 24, "), std::string::npos) << text;
    EXPECT_NE(text.find("Msg: second, "), std::string::npos) << text;
}

TEST(TraceLogTest, ConcurrentWritersNeverLoseOrInterleaveLines)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    test::CTempDir root;
    CTraceLog log;
    ASSERT_EQ(log.SetLogPath((root.Dir() + "new/dir/test.log").c_str()), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                EXPECT_EQ(KX_TRACE(&log, "writer %d line %d %s", t, i, std::string(100 + i, 'p').c_str()), 1);
        });
    for (auto& thread : threads)
        thread.join();
    // A run that crosses midnight spreads over two day files; read them all.
    std::istringstream text(test::ReadTree(root.Path()));
    std::set<std::pair<int, int>> seen;
    std::string line;
    while (std::getline(text, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "File: %*[^,], Line: %*d, Msg: writer %d line %d", &t, &i), 2) << line;
        EXPECT_EQ(line.find(std::string(100 + i, 'p') + ", Date: "), line.find("line ") + 6 + std::to_string(i).size());
        EXPECT_EQ(line.back(), '\r');
        seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
}

} // namespace
} // namespace kx
