// A station stand-in that reports questions to a journal, run by the tests as a child process:
//   journal_child write FOLDER  reports answered questions without pause and prints
//                               "committed N" each time questions 1..N are known committed
//   journal_child full FOLDER   the same with a file size limit far below what it writes; prints
//                               the journal's notices, then "accepted N" once the calls went on
//                               being taken while the file failed, and "asked N" at the end

#include "journal/Journal.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>

using namespace kx;

namespace {

const char* KindName(JournalNotice::Kind kind)
{
    switch (kind) {
    case JournalNotice::Kind::Failing:
        return "failing";
    case JournalNotice::Kind::Recovered:
        return "recovered";
    case JournalNotice::Kind::LostOnClose:
        return "lost_on_close";
    case JournalNotice::Kind::ClosedWaiting:
        return "closed_waiting";
    case JournalNotice::Kind::NoFile:
        return "no_file";
    }
    return "?";
}

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Ask(CJournal& journal, int question, std::size_t tagBytes)
{
    JournalArrival arrival;
    arrival.arrivedMs = 1000000 + question * 10;
    arrival.type = static_cast<std::uint32_t>(question % 4);
    arrival.client = "127.0.0.1:" + std::to_string(10000 + question % 50000);
    arrival.clientId = static_cast<std::uint32_t>(question);
    arrival.tag = std::string(tagBytes, 'x');
    const auto id = journal.Arrived(std::move(arrival));
    journal.Shown(id, 1000000 + question * 10 + 3);
    journal.Ended(id, JournalOutcome::Answered, 1000000 + question * 10 + 7, "OK:" + std::to_string(question));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const bool full = std::strcmp(argv[1], "full") == 0;
    JournalSettings settings;
    settings.folder = argv[2];
    settings.keepDays = 0;
    settings.retryFirstMs = 5;
    settings.retryMaxMs = 20;
    settings.notify = [](const JournalNotice& notice) {
        Say(std::string("notice ") + KindName(notice.kind) + " " + std::to_string(notice.rows) + " " + notice.reason);
    };
    if (full) {
        rlimit limit {256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    }
    Say("started");
    int q = 1;
    {
        CJournal journal(settings);
        if (!full) {
            for (int q = 1; q <= 1000000; ++q) {
                Ask(journal, q, 16);
                if (q % 50 == 0 && journal.Flush(60000))
                    Say("committed " + std::to_string(q));
            }
            return 0;
        }
        for (; q <= 20000 && !journal.State().failing; ++q) {
            Ask(journal, q, 2048);
            if (q % 20 == 0)
                journal.Flush(60000);
        }
        if (!journal.State().failing)
            return 3;
        for (int i = 0; i < 200; ++i)
            Ask(journal, q++, 2048);
        Say("accepted 200");
    }
    Say("asked " + std::to_string(q - 1));
    return 0;
}
