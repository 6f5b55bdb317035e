// Runs crash_victim (which links the crash reporter) in child processes that fault on purpose, and
// reads the reports they leave. Each test works on a copy of the program in a directory of its own,
// because the report goes beside the executable.

#include "crash/ReportPath.h"
#include "tests/support/ChildProcess.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The exact notice the victim writes to the notice file. Notices counts copies of it, each
// followed by LF, and accepts only a file made of nothing else.
const std::string kNotice
    = "答题器出现严重错误，已经生成错误日志文件，请把当前目录下的error_log.txt文件发给我分析解决！ 谢谢！";
// The run of 51 '=' that closes the first report line right after the version: " v24.0" for a
// normal report, nothing for a provisional one.
const std::string kEquals(51, '=');
// The victim's own handlers must see the faults, also in the sanitizer build.
const char kSanitizerOptions[] = "handle_segv=0:handle_sigfpe=0:handle_sigbus=0:handle_sigill=0:handle_abort=0:"
                                 "use_sigaltstack=0";

// Owns a fresh directory under /tmp and removes it with everything in it on destruction. If
// mkdtemp fails, Path() stays empty, which SetUp asserts against.
class CTempDir {
public:
    CTempDir()
    {
        // mkdtemp rewrites the six X in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/kx_crash_test_XXXXXX";
        if (mkdtemp(pattern))
            m_path = pattern;
    }
    ~CTempDir()
    {
        // The error_code overload keeps a failing cleanup from throwing out of the destructor.
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    // Without copies, no two objects ever remove the same directory.
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Starts exe with args, core dumps off, the notice going to noticeFile; waits at most two minutes.
kx::test::ChildOutcome RunVictim(
    const std::string& exe, const std::vector<std::string>& args, const std::string& noticeFile)
{
    // The caller's ASAN_OPTIONS are kept but placed first, so the handler switches above cannot be
    // turned back on by them.
    std::string sanitizer = kSanitizerOptions;
    if (const char* inherited = std::getenv("ASAN_OPTIONS"))
        sanitizer = std::string(inherited) + ":" + sanitizer; // later options win
    // argv[0] is the installed copy's path, the same string CheckReport looks for as a frame's
    // module.
    std::vector<std::string> argv {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // KX_CRASH_NOTICE_FILE hands noticeFile to the child, and Notices reads it back afterwards.
    return kx::test::RunChild(
        argv, kx::test::ChildEnvironment({}, {"ASAN_OPTIONS=" + sanitizer, "KX_CRASH_NOTICE_FILE=" + noticeFile}));
}

// A missing or unreadable file reads as an empty string, which ReportLines reports as a problem
// and Notices counts as zero notices.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The report file as lines (each ended by LF); problem describes what breaks the file format.
std::vector<std::string> ReportLines(const std::string& path, std::string& problem)
{
    // The report is read as little-endian 16-bit units with LF line ends and no byte-order mark.
    std::string bytes = ReadFile(path);
    std::vector<std::string> lines;
    // An odd byte count cannot be whole units, so no lines are returned. An empty file covers the
    // case where no report was written.
    if (bytes.empty() || bytes.size() % 2 != 0) {
        problem = "missing, empty or odd-sized: " + std::to_string(bytes.size()) + " bytes";
        return lines;
    }
    // A file beginning with the bytes FF FE is rejected, even though it is otherwise well formed.
    if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
        problem = "starts with a byte-order mark";
        return lines;
    }
    std::string line;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        // Low byte first: the bytes 0A 00 give unit 0x000A, a line feed.
        unsigned unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (unit == '\r' || unit == 0) {
            problem = "holds a CR or a zero unit";
            return lines;
        }
        if (unit == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            // Because non-ASCII units become '?', any such character fails the exact comparisons
            // and regexes in CheckReport.
            line.push_back(unit < 0x80 ? static_cast<char>(unit) : '?'); // reports here are ASCII
        }
    }
    // A trailing partial line is never pushed, so lines holds only complete lines even when a
    // problem is set.
    if (!line.empty())
        problem = "ends without a line feed";
    return lines;
}

struct Expected {
    // The text between "//Version:" and the '=' run; empty for a report written before start.
    std::string version;
    std::string exceptionLine; // after "Exception code: "
    std::string executable;
    bool frameInProgram; // the fault lies in the program's own code
    size_t exactFrames; // 0: any number
};

// Checks one report starting at lines[at] and returns the index after its final empty line.
size_t CheckReport(const std::vector<std::string>& lines, size_t at, const Expected& e)
{
    // Exactly 16 uppercase hex digits, the width of a 64-bit register.
    static const std::regex hex16("[0-9A-F]{16}");
    // Group 1 is the address, group 2 the frame, then a 4-digit and a 16-digit hex logical
    // address, and group 3 the module path to the end of the line.
    static const std::regex frameLine("([0-9A-F]{16})  ([0-9A-F]{16})  [0-9A-F]{4}:[0-9A-F]{16} (.*)");
    // Indexes past the end read as "<missing>", so a short report fails the expectations line by
    // line instead of reading out of range.
    auto line = [&](size_t i) { return at + i < lines.size() ? lines[at + i] : std::string("<missing>"); };

    EXPECT_EQ(line(0), "//Version:" + e.version + kEquals);
    EXPECT_EQ(line(1), "Exception code: " + e.exceptionLine);
    EXPECT_EQ(line(2).rfind("Fault address:  ", 0), 0u) << line(2);
    EXPECT_EQ(line(3), "");
    EXPECT_EQ(line(4), "Registers:");
    const char* names[] = {"RAX:", "RBX:", "RCX:", "RDX:", "RSI:", "RDI:"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(line(5 + i).substr(0, 4), names[i]);
        EXPECT_TRUE(std::regex_match(line(5 + i).substr(4), hex16)) << line(5 + i);
    }
    std::smatch m;
    std::string cs = line(11), ss = line(12);
    EXPECT_TRUE(std::regex_match(cs, m, std::regex("CS:RIP:[0-9A-F]{4}:([0-9A-F]{16})"))) << cs;
    // If the match failed, m has no groups and rip stays empty, so the later comparisons fail
    // instead of crashing.
    const std::string rip = m.size() > 1 ? m[1].str() : "";
    EXPECT_TRUE(std::regex_match(ss, m, std::regex("SS:RSP:[0-9A-F]{4}:[0-9A-F]{16}  RBP:([0-9A-F]{16})"))) << ss;
    const std::string rbp = m.size() > 1 ? m[1].str() : "";
    EXPECT_TRUE(
        std::regex_match(line(13), std::regex("DS:[0-9A-F]{4}  ES:[0-9A-F]{4}  FS:[0-9A-F]{4}  GS:[0-9A-F]{4}")))
        << line(13);
    EXPECT_TRUE(std::regex_match(line(14), std::regex("Flags:[0-9A-F]{8}"))) << line(14);
    EXPECT_EQ(line(15), "");
    EXPECT_EQ(line(16), "Call stack:");
    EXPECT_EQ(line(17), "Address   Frame     Logical addr  Module");
    // "Fault address:  " is 16 characters, so substr(16, 16) takes the 16 hex digits after it,
    // which must equal the RIP value.
    EXPECT_EQ(line(2).substr(16, 16), rip) << "the fault address is the faulting instruction";

    size_t i = 18;
    std::string previousFrame;
    bool inProgram = false;
    for (; at + i < lines.size() && !lines[at + i].empty(); ++i) {
        std::string frame = lines[at + i];
        if (!std::regex_match(frame, m, frameLine)) {
            ADD_FAILURE() << "bad call-stack line: " << frame;
            break;
        }
        // The first 34 characters are 16 digits, two spaces and 16 digits, which must be the RIP
        // and RBP from the register block.
        if (i == 18)
            EXPECT_EQ(frame.substr(0, 34), rip + "  " + rbp) << "the walk starts at the faulting instruction";
        else
            EXPECT_GT(m[2].str(), previousFrame) << "frames must rise"; // fixed-width hex compares as text
        // Each later frame must be strictly above the previous one, so a repeated frame fails
        // here.
        previousFrame = m[2].str();
        inProgram = inProgram || m[3].str() == e.executable;
    }
    // i still being 18 means not one call-stack line was read.
    EXPECT_GT(i, 18u) << "no call-stack line";
    if (e.exactFrames) {
        EXPECT_EQ(i - 18, e.exactFrames);
    }
    if (e.frameInProgram) {
        EXPECT_TRUE(inProgram) << "no frame names " << e.executable;
    }
    // The loop stops inside the report only on an empty line. The returned index is the start of
    // any report appended after this one.
    EXPECT_LT(at + i, lines.size()) << "the report does not end with an empty line";
    return at + i + 1;
}

class CrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means mkdtemp failed, and every later path would point at the filesystem
        // root.
        ASSERT_FALSE(m_dir.Path().empty());
        m_noticeFile = m_dir.Path() + "/notice.txt";
    }

    // A copy of the victim named name in the temporary directory.
    std::string Install(const std::string& name)
    {
        std::string copy = m_dir.Path() + "/" + name;
        // copy_file throws if the name already exists, so each name can be installed only once per
        // test.
        fs::copy_file(KX_CRASH_VICTIM, copy);
        return copy;
    }

    int Notices() const
    {
        std::string text = ReadFile(m_noticeFile);
        int count = 0;
        // Counts non-overlapping occurrences of the notice plus LF.
        for (size_t at = 0; (at = text.find(kNotice + "\n", at)) != std::string::npos; at += kNotice.size() + 1)
            ++count;
        // Returns -1 unless those copies are the whole file. For example, two notices and one
        // stray byte give -1, and a missing file gives 0.
        return text.size() == count * (kNotice.size() + 1) ? count : -1;
    }

    CTempDir m_dir;
    std::string m_noticeFile;
};

// fault is the victim's first argument. beforeStart adds --before-start. signal is the one the
// child must die of.
struct FaultCase {
    const char* fault;
    const char* executableName;
    bool beforeStart;
    int signal;
    const char* exceptionLine;
    bool frameInProgram;
    size_t exactFrames;
};

// gtest prints this for each parameter, so a failing case is named by its fault.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.fault << (c.beforeStart ? " before start" : "");
}

class CrashReporterFaultTest : public CrashReporterTest, public ::testing::WithParamInterface<FaultCase> { };

TEST_P(CrashReporterFaultTest, ReportsTheFaultTellsTheOperatorAndEndsWithTheSignal)
{
    const FaultCase& c = GetParam();
    const std::string exe = Install(c.executableName);
    std::vector<std::string> args {c.fault};
    if (c.beforeStart)
        args.push_back("--before-start");

    kx::test::ChildOutcome outcome = RunVictim(exe, args, m_noticeFile);

    // finished is false when RunChild stopped waiting, within the two minutes RunVictim allows.
    ASSERT_TRUE(outcome.finished) << "the victim hung";
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == c.signal) << "status " << outcome.status;
    EXPECT_EQ(Notices(), 1);
    // Before start, the report goes to the provisional path with an empty version and
    // error_log.txt must not appear; otherwise it goes to error_log.txt.
    const std::string report = c.beforeStart ? kx::ProvisionalReportPath(exe) : m_dir.Path() + "/error_log.txt";
    EXPECT_EQ(fs::exists(m_dir.Path() + "/error_log.txt"), !c.beforeStart);
    std::string problem;
    std::vector<std::string> lines = ReportLines(report, problem);
    ASSERT_EQ(problem, "") << report;
    size_t end
        = CheckReport(lines, 0, {c.beforeStart ? "" : " v24.0", c.exceptionLine, exe, c.frameInProgram, c.exactFrames});
    // The report must be the only one in the file.
    EXPECT_EQ(end, lines.size());
}

// exactFrames 0 accepts any frame count. Only the abort case drops the demand for a frame in the
// program.
INSTANTIATE_TEST_SUITE_P(Faults, CrashReporterFaultTest,
    ::testing::Values(FaultCase {"null-write", "crash_victim", false, SIGSEGV, "C0000005 ACCESS_VIOLATION", true, 0},
        FaultCase {"divide-by-zero", "station.exe", true, SIGFPE, "C0000094 INT_DIVIDE_BY_ZERO", true, 0},
        FaultCase {"stack-overflow", "crash_victim", false, SIGSEGV, "C00000FD STACK_OVERFLOW", true, 0},
        FaultCase {"thread-stack-overflow", "crash_victim", false, SIGSEGV, "C00000FD STACK_OVERFLOW", true, 0},
        FaultCase {"abort", "crash_victim", true, SIGABRT, "E0000006 Aborted", false, 0},
        // A frame pointer into unmapped memory ends the walk after the first line.
        FaultCase {"bad-frame", "crash_victim", false, SIGSEGV, "C0000005 ACCESS_VIOLATION", true, 1}));

TEST_F(CrashReporterTest, SecondCrashIsAppendedAfterTheFirstReport)
{
    const std::string exe = Install("crash_victim");
    // Only completion is asserted here; the ends of the two runs are checked through their notices
    // and reports.
    ASSERT_TRUE(RunVictim(exe, {"null-write"}, m_noticeFile).finished);
    ASSERT_TRUE(RunVictim(exe, {"divide-by-zero"}, m_noticeFile).finished);

    EXPECT_EQ(Notices(), 2);
    std::string problem;
    std::vector<std::string> lines = ReportLines(m_dir.Path() + "/error_log.txt", problem);
    ASSERT_EQ(problem, "");
    // CheckReport returns where the first report ends, which is where the second must begin.
    size_t second = CheckReport(lines, 0, {" v24.0", "C0000005 ACCESS_VIOLATION", exe, true, 0});
    EXPECT_EQ(CheckReport(lines, second, {" v24.0", "C0000094 INT_DIVIDE_BY_ZERO", exe, true, 0}), lines.size());
}

TEST_F(CrashReporterTest, UnwritableReportPathStillTellsTheOperatorAndEndsWithTheSignal)
{
    // Permissions do not stop root, a regular file where a directory should be does.
    const std::string exe = Install("crash_victim");
    // A regular file named blocker makes blocker/error_log.txt impossible to create for any user,
    // root included.
    const std::string blocker = m_dir.Path() + "/blocker";
    std::ofstream(blocker).put('x');
    kx::test::ChildOutcome outcome
        = RunVictim(exe, {"null-write", "--report-path", blocker + "/error_log.txt"}, m_noticeFile);

    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGSEGV) << "status " << outcome.status;
    EXPECT_EQ(Notices(), 1);
    // The blocker is untouched, and no report is written beside the copy or at the provisional
    // path instead.
    EXPECT_EQ(ReadFile(blocker), "x");
    EXPECT_FALSE(fs::exists(m_dir.Path() + "/error_log.txt"));
    EXPECT_FALSE(fs::exists(kx::ProvisionalReportPath(exe)));
}

// A report or notice file that is a symbolic link is never followed: a station run as root must
// not append to whatever file the link names, nor create a dangling link's target elsewhere.
struct LinkCase {
    const char* name;
    bool reportIsLink; // else the notice file is the link
    bool targetExists; // else the link dangles
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class CrashReporterLinkTest : public CrashReporterTest, public ::testing::WithParamInterface<LinkCase> { };

TEST_P(CrashReporterLinkTest, NeverFollowsALink)
{
    const LinkCase& c = GetParam();
    const std::string exe = Install("crash_victim");
    // The target sits in the temporary directory, so it is removed with it.
    const std::string target = m_dir.Path() + "/elsewhere.txt";
    if (c.targetExists)
        std::ofstream(target).put('x');
    const std::string link = c.reportIsLink ? m_dir.Path() + "/error_log.txt" : m_noticeFile;
    // The link occupies exactly the path the reporter writes to, either the report or the notice
    // file.
    fs::create_symlink(target, link);

    kx::test::ChildOutcome outcome = RunVictim(exe, {"null-write"}, m_noticeFile);

    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.Signalled(SIGSEGV)) << "status " << outcome.status;
    // The link must survive unreplaced, a dangling target must not be created, and an existing one
    // must keep its single byte.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::exists(target), c.targetExists);
    if (c.targetExists) {
        EXPECT_EQ(ReadFile(target), "x");
    }
    if (c.reportIsLink) {
        EXPECT_EQ(Notices(), 1) << "the operator is told also without a report";
    } else {
        std::string problem;
        // Only the format problem matters here; the lines themselves are discarded.
        ReportLines(m_dir.Path() + "/error_log.txt", problem);
        EXPECT_EQ(problem, "") << "the report does not depend on the notice file";
    }
}

INSTANTIATE_TEST_SUITE_P(Links, CrashReporterLinkTest,
    ::testing::Values(LinkCase {"report link to a file", true, true}, LinkCase {"dangling report link", true, false},
        LinkCase {"notice link to a file", false, true}, LinkCase {"dangling notice link", false, false}));

} // namespace
