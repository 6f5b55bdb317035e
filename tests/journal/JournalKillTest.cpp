// Process-level behaviour: a station killed with SIGKILL while it writes, and a disk that fills
// up. Both run journal_child in a child process and read what it says through a pipe.

#include "journal/Journal.h"
#include "tests/journal/JournalTestSupport.h"
#include "tests/journal/NoticeLog.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempFolder.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace kx;
using namespace kx::test;

namespace {

// journal_child with its standard output on a pipe; killed and reaped at the end if still running.
class CChild {
public:
    CChild(const char* mode, const std::string& folder)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const char* argv[] = {KX_JOURNAL_CHILD, mode, folder.c_str(), nullptr};
        if (posix_spawn(&m_pid, KX_JOURNAL_CHILD, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
    }
    ~CChild()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out >= 0)
            close(m_out);
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // The next line (without its LF); false at the end of output or after timeoutMs.
    bool ReadLine(std::string& line, int timeoutMs = 120000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                      .count();
            pollfd fd {m_out, POLLIN, 0};
            if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) <= 0)
                return false;
            char chunk[4096];
            const ssize_t got = read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return false;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    void Kill() { kill(m_pid, SIGKILL); }
    // The wait status.
    int Wait()
    {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
        return status;
    }
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

class JournalKillTest : public ::testing::TestWithParam<int> {
protected:
    std::string Db() const { return m_folder.File("journal.sqlite"); }
    std::int64_t Int(const std::string& sql) const { return JournalQueryInt(Db(), sql); }

    CTempFolder m_folder;
};

TEST_P(JournalKillTest, LeavesAValidFileWithEveryCommittedRow)
{
    const int reports = GetParam(); // "committed" lines to see before the kill; 0: right at the start
    std::int64_t committed = 0;
    {
        CChild child("write", m_folder.Path());
        ASSERT_TRUE(child.Started());
        std::string line;
        ASSERT_TRUE(child.ReadLine(line));
        ASSERT_EQ(line, "started");
        for (int i = 0; i < reports; ++i) {
            ASSERT_TRUE(child.ReadLine(line));
            ASSERT_EQ(line.rfind("committed ", 0), 0u) << line;
            committed = std::stoll(line.substr(10));
        }
        child.Kill();
        const int status = child.Wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    struct stat info { };
    if (stat(Db().c_str(), &info) == 0) {
        EXPECT_EQ(JournalQueryText(Db(), "PRAGMA integrity_check"), "ok");
    } else {
        ASSERT_EQ(committed, 0); // killed before it made the file
    }
    if (committed > 0) {
        EXPECT_EQ(Int("SELECT count(*) FROM questions WHERE id <= " + std::to_string(committed)
                      + " AND outcome = 'answered' AND answer = 'OK:' || client_id AND ended_ms - arrived_ms = 7"),
            committed);
        EXPECT_GE(Int("SELECT count(*) FROM questions"), committed);
    }

    // The next start takes the file as it is and closes what the killed run left waiting.
    CNoticeLog notices;
    JournalSettings settings;
    settings.folder = m_folder.Path();
    settings.keepDays = 0;
    settings.notify = notices.Sink();
    const std::int64_t rows = Int("SELECT count(*) FROM questions");
    {
        CJournal journal(settings);
        journal.Arrived({});
        ASSERT_TRUE(journal.Flush(60000));
    }
    for (const JournalNotice& notice : notices.All())
        EXPECT_EQ(notice.kind, JournalNotice::Kind::ClosedWaiting);
    EXPECT_EQ(JournalQueryText(Db(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Int("SELECT count(*) FROM questions"), std::max<std::int64_t>(rows, 0) + 1);
    EXPECT_EQ(
        Int("SELECT count(*) FROM questions WHERE id <= " + std::to_string(committed) + " AND outcome = 'answered'"),
        committed);
}

INSTANTIATE_TEST_SUITE_P(Moments, JournalKillTest, ::testing::Values(0, 1, 3, 20));

TEST(JournalDiskFullTest, ReportsOnceAndKeepsTakingReports)
{
    CTempFolder folder;
    std::vector<std::string> lines;
    {
        CChild child("full", folder.Path());
        ASSERT_TRUE(child.Started());
        std::string line;
        while (child.ReadLine(line))
            lines.push_back(line);
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    int accepted = 0;
    std::int64_t asked = -1, lost = 0;
    std::string all, states; // states: F per failing notice, R per recovered one
    for (const std::string& line : lines) {
        all += line + "\n";
        if (line.rfind("notice failing", 0) == 0)
            states += 'F';
        if (line.rfind("notice recovered ", 0) == 0)
            states += 'R';
        if (line.rfind("notice recovered ", 0) == 0 || line.rfind("notice lost_on_close ", 0) == 0)
            lost += std::stoll(line.substr(line.find(' ', 7) + 1));
        else if (line == "accepted 200")
            accepted = 1;
        else if (line.rfind("asked ", 0) == 0)
            asked = std::stoll(line.substr(6));
    }
    // One line per failure, not per try: failing and recovered take turns, failing first.
    ASSERT_FALSE(states.empty()) << all;
    for (std::size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(states[i], i % 2 ? 'R' : 'F') << all;
    EXPECT_EQ(accepted, 1) << all;
    ASSERT_GT(asked, 0) << all;
    EXPECT_GT(lost, 0) << all;
    const std::string db = folder.File("journal.sqlite");
    EXPECT_EQ(JournalQueryText(db, "PRAGMA integrity_check"), "ok");
    // Every question is either whole on record or counted as lost.
    EXPECT_EQ(JournalQueryInt(db, "SELECT count(*) FROM questions WHERE outcome = 'answered'") + lost, asked) << all;
}

} // namespace
