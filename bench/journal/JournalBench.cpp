// Journal figures: the user-interface thread's cost per reported event while the writer runs, a
// burst of 2000 questions from arrival to committed, and kx_faq_stats over a generated journal of
// a million rows (whole process, wall clock). Prints figures; asserts nothing.
// Usage: kx_journal_bench [rows] [stats runs]   (defaults: 1000000 rows, 5 runs)
#include "journal/Journal.h"
#include "journal/JournalTime.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Declared here so posix_spawn can pass this process's environment on to the spawned kx_faq_stats.
extern char** environ;

using namespace kx;
using Clock = std::chrono::steady_clock;

namespace {

// Converts any steady_clock duration to microseconds as a double; callers divide by 1000 or 1e6 to
// print milliseconds or seconds.
double Us(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Processor time used by the calling thread alone, in microseconds (seconds × 1e6 plus nanoseconds
// / 1e3), so time spent preempted or blocked does not count.
double ThreadCpuUs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Takes the values by copy, so sorting here leaves the caller's vector in order of measurement.
void PrintSpread(const char* what, std::vector<double> values, const char* unit)
{
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values)
        sum += v;
    // Picks index floor(q × (n − 1)) of the sorted values: with 50000 values, p99 is index
    // floor(0.99 × 49999) = 49499.
    const auto at
        = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
    std::printf("%-44s n=%zu mean=%.3f p50=%.3f p99=%.3f max=%.3f %s\n", what, values.size(),
        sum / static_cast<double>(values.size()), at(0.5), at(0.99), values.back(), unit);
}

// Builds a synthetic arrival from an index. The type cycles 0 to 3, and the client port is 20000 +
// i mod 40000, so it stays within 20000..59999 (i = 45000 gives port 25000). The tag carries a
// non-ASCII prefix, and the size is fixed at 50000 bytes.
JournalArrival Arrival(int i)
{
    JournalArrival arrival;
    arrival.arrivedMs = JournalNowMs();
    arrival.type = static_cast<std::uint32_t>(i % 4);
    arrival.client = "127.0.0.1:" + std::to_string(20000 + i % 40000);
    arrival.clientId = static_cast<std::uint32_t>(i);
    arrival.tag = "标签" + std::to_string(i);
    arrival.frames = 1;
    arrival.bytes = 50000;
    return arrival;
}

// Each report timed on its own, as the user-interface thread makes them, in bursts of 2000
// questions with the writer committing behind them.
void UiThreadCost()
{
    kx::test::CTempFolder folder;
    JournalSettings settings;
    settings.folder = folder.Path();
    CJournal journal(settings);
    std::vector<double> arrived, shown, ended;
    constexpr int kBursts = 25, kPerBurst = 2000;
    double cpuUs = 0; // the calling thread's own processor time in the reports, preemption left out
    for (int b = 0; b < kBursts; ++b) {
        // Processor time is sampled per burst and stops before Flush, so waiting for the writer to
        // commit stays out of the per-question figure.
        const double cpuStart = ThreadCpuUs();
        // Holds the ids Arrived returns, so that Shown and Ended refer to the same questions.
        std::vector<CJournal::QuestionId> ids(kPerBurst);
        for (int i = 0; i < kPerBurst; ++i) {
            JournalArrival arrival = Arrival(b * kPerBurst + i); // built by the caller in any case
            // Only the Arrived call itself is timed; building the arrival is not.
            const auto start = Clock::now();
            ids[static_cast<std::size_t>(i)] = journal.Arrived(std::move(arrival));
            arrived.push_back(Us(Clock::now() - start));
        }
        // Shown and Ended are timed separately for each question, after every arrival of the burst
        // has been reported.
        for (int i = 0; i < kPerBurst; ++i) {
            auto start = Clock::now();
            journal.Shown(ids[static_cast<std::size_t>(i)], JournalNowMs());
            shown.push_back(Us(Clock::now() - start));
            start = Clock::now();
            journal.Ended(ids[static_cast<std::size_t>(i)], JournalOutcome::Answered, JournalNowMs(), "OK:12,34");
            ended.push_back(Us(Clock::now() - start));
        }
        cpuUs += ThreadCpuUs() - cpuStart;
        // Waits for the writer after each burst, outside the timed section, so the next burst
        // starts with nothing left to commit.
        journal.Flush(60000);
    }
    // Divides by 25 × 2000 = 50000 questions; each figure covers that question's Arrived, Shown
    // and Ended together.
    std::printf("%-44s %.3f us (processor time of the calling thread, 3 reports)\n", "ui thread: per question",
        cpuUs / (kBursts * kPerBurst));
    PrintSpread("ui thread: Arrived (per call)", arrived, "us");
    PrintSpread("ui thread: Shown (per call)", shown, "us");
    PrintSpread("ui thread: Ended (per call)", ended, "us");
}

// 2000 questions arriving at once, then all answered at once: time until each half is committed.
void Burst()
{
    kx::test::CTempFolder folder;
    JournalSettings settings;
    settings.folder = folder.Path();
    CJournal journal(settings);
    journal.Flush(60000); // file created
    constexpr int kQuestions = 2000;
    std::vector<CJournal::QuestionId> ids;
    // The same start covers both the posting and the commit of the arrivals, so "committed after"
    // includes "reported in".
    auto start = Clock::now();
    for (int i = 0; i < kQuestions; ++i)
        ids.push_back(journal.Arrived(Arrival(i)));
    const double postArrivals = Us(Clock::now() - start) / 1000;
    // A failed flush is reported in the output rather than ending the run.
    const bool arrivedOk = journal.Flush(60000);
    const double arrivalsCommitted = Us(Clock::now() - start) / 1000;
    // The clock restarts, so the second half's figures exclude the arrivals.
    start = Clock::now();
    for (CJournal::QuestionId id : ids) {
        journal.Shown(id, JournalNowMs());
        journal.Ended(id, JournalOutcome::Answered, JournalNowMs(), "OK:1");
    }
    const double postEnds = Us(Clock::now() - start) / 1000;
    const bool endedOk = journal.Flush(60000);
    const double endsCommitted = Us(Clock::now() - start) / 1000;
    std::printf("burst of %d arrivals: reported in %.2f ms, committed after %.2f ms%s\n", kQuestions, postArrivals,
        arrivalsCommitted, arrivedOk ? "" : " (FLUSH FAILED)");
    std::printf("burst of %d shown+ended: reported in %.2f ms, committed after %.2f ms%s\n", kQuestions, postEnds,
        endsCommitted, endedOk ? "" : " (FLUSH FAILED)");
}

// Wall time of one kx_faq_stats run (output to /dev/null); negative when it failed.
double RunStats(const std::vector<std::string>& args)
{
    // The argv entries point into the caller's strings, which stay alive until the child is
    // spawned; const_cast is needed only because posix_spawn takes non-const pointers.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KX_FAQ_STATS));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output (descriptor 1) goes to /dev/null, so terminal output does not
    // enter the timing; standard error is still inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process start-up counts as part of each run.
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, KX_FAQ_STATS, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // If the spawn fails there is no child to wait for.
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = Us(Clock::now() - start) / 1e6;
    // Only a normal exit with status 0 counts. A signal or a nonzero exit gives -1, which sorts
    // first and so shows up as the minimum.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void StatsOverGeneratedJournal(std::size_t rows, int runs)
{
    kx::test::CTempFolder folder;
    const std::string path = folder.File("journal.sqlite");
    const std::int64_t now = JournalNowMs();
    const std::int64_t span = 90 * kMsPerDay;
    // Twelve entries, seven of them "answered", so indexing by i % 12 makes 7 of every 12 rows
    // answered.
    const char* outcomes[] = {"answered", "answered", "answered", "answered", "answered", "answered", "answered",
        "gone", "rejected", "send_failed", "stopped", "forwarded"};
    const auto generateStart = Clock::now();
    const bool made = kx::test::WriteJournalRows(path, rows, [&](std::size_t i) {
        kx::test::JournalRow row;
        // End times are spread evenly over the 90 days up to now. With 1,000,000 rows the integer
        // step is 7,776,000,000 / 1,000,000 = 7776 ms per row.
        const std::int64_t ended = now - span + static_cast<std::int64_t>(i) * (span / static_cast<std::int64_t>(rows));
        // The answer delay falls in 300..60299 ms, scattered by multiplying by 7919; for example,
        // i = 1 gives 8219 ms.
        const std::int64_t answer = 300 + static_cast<std::int64_t>((i * 7919) % 60000);
        // Arrival precedes shown by a further 0..29999 ms, so every row keeps arrived ≤ shown ≤
        // ended.
        row.arrivedMs = ended - answer - static_cast<std::int64_t>((i * 104729) % 30000);
        row.shownMs = ended - answer;
        row.endedMs = ended;
        row.outcome = outcomes[i % 12];
        row.type = static_cast<std::uint32_t>(i % 4);
        row.clientId = static_cast<std::uint32_t>(i);
        // 1000 distinct tags and 100 distinct answers repeat across the rows.
        row.tag = "tag" + std::to_string(i % 1000);
        row.answer = "OK:" + std::to_string(i % 100);
        row.bytes = 40000 + i % 20000;
        return row;
    });
    if (!made) {
        std::printf("could not generate the journal\n");
        return;
    }
    std::printf("generated %zu rows in %.2f s (%.1f MB)\n", rows, Us(Clock::now() - generateStart) / 1e6,
        static_cast<double>(kx::test::JournalQueryInt(path, "PRAGMA page_count") * 4096) / 1e6);
    // Keeps the first ten characters, matching the date form of the "--since=2000-01-01" command
    // below.
    const std::string since30 = "--since=" + FormatLocalTime(now - 30 * kMsPerDay).substr(0, 10);
    const std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
        {"kx_faq_stats (text, all rows)", {path}},
        {"kx_faq_stats --json (all rows)", {path, "--json"}},
        {"kx_faq_stats --since (last 30 days)", {path, since30}},
        {"kx_faq_stats --since (all 90 days, by index)", {path, "--since=2000-01-01"}},
        {"kx_faq_stats --export-rows - (all rows)", {path, "--export-rows", "-"}},
    };
    // Each command runs `runs` times. After sorting, front is the minimum and the middle element
    // is the median.
    for (const auto& [what, args] : commands) {
        std::vector<double> seconds;
        for (int r = 0; r < runs; ++r)
            seconds.push_back(RunStats(args));
        std::sort(seconds.begin(), seconds.end());
        std::printf("%-44s rows=%zu min=%.3f median=%.3f max=%.3f s\n", what, rows, seconds.front(),
            seconds[seconds.size() / 2], seconds.back());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Unparsable arguments become 0 through strtoull and atoi.
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    UiThreadCost();
    Burst();
    // At least one run, so each command's sorted seconds vector is never empty.
    StatsOverGeneratedJournal(rows, std::max(runs, 1));
    return 0;
}
