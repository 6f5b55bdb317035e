// What the answer journal adds to the user-interface thread per question, measured in the waiting
// list itself (offscreen): bursts of questions come through the run's road (the intake's sink) into
// the queue and its list, each is shown at the window's desk and answered in turn, once with a
// journal behind the queue and once without, alternating; the figure is the difference of the
// thread's processor time per question. The arrival is reported on the receive thread and is not in
// it. Prints figures; asserts nothing.
// Usage: kx_journal_ui_bench [questions per burst] [bursts]   (defaults: 2000, 10)
//        (QT_QPA_PLATFORM defaults to offscreen)
#include "console/CWaitListDlg.h"
#include "console/QuestionIntake.h"
#include "console/WindowDesk.h"
#include "journal/Journal.h"
#include "journal/JournalTime.h"
#include "queue/QuestionQueue.h"
#include "relay/AnswerRoute.h"
#include "relay/LogLine.h"
#include "relay/Question.h"
#include "tests/support/TempFolder.h"

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace kx;

namespace {

double ThreadCpuUs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Where the answers go: every one is written at once.
class CWrittenRoute : public CAnswerRoute {
public:
    int SendAnswer(const Question&, const AnswerRecord&) override { return 1; }
    int Reject(const Question&) override { return 1; }
};

void DropLine(void*, char* line)
{
    std::free(line);
}

void Drain()
{
    for (int pass = 0; pass < 8; ++pass)
        QCoreApplication::sendPostedEvents();
}

// The station's list side as the application and the view arrange it: the run's questions come
// through the intake into the queue, the list shows the queue, the window's desk holds the question
// on screen and the list selects it.
struct ListSide {
    ListSide()
        : intake(queue)
        , desk(queue)
    {
        intake.SetRoute(&route);
    }
    bool Create()
    {
        list = new CWaitListDlg(queue);
        if (!list->Create(&view))
            return false;
        QObject::connect(&desk, &CWindowDesk::CurrentChanged, list, &CWaitListDlg::ShowQuestion);
        desk.Open();
        return true;
    }

    CWrittenRoute route;
    CQuestionQueue queue;
    CQuestionIntake intake;
    QWidget view; // the list goes with it, before the queue it watches
    CWaitListDlg* list = nullptr; // a child of view
    CWindowDesk desk;
};

// One burst through the list: listed, then answered one by one (each answer makes the next question
// current). The user-interface thread's processor time per question, in microseconds.
double Burst(ListSide& side, CJournal* journal, int questions, int round)
{
    static const std::uint8_t payload[16] = {};
    std::vector<QuestionPtr> batch;
    for (int i = 0; i < questions; ++i) {
        auto question = std::make_shared<Question>();
        question->id = NextQuestionId();
        QuestionRecord& record = question->record;
        record.Id = static_cast<std::uint32_t>(i);
        std::strcpy(record.Tag, "t");
        record.Socket = 1000 + i;
        std::strcpy(record.PeerIp, "127.0.0.1");
        record.Type = 1;
        record.DataLength = sizeof payload;
        record.Data = CopyQuestionBytes(payload, sizeof payload);
        JournalArrival arrival; // on the receive thread in the station: not timed
        arrival.arrivedMs = JournalNowMs();
        arrival.type = 1;
        arrival.client = "127.0.0.1:" + std::to_string(20000 + i);
        arrival.clientId = static_cast<std::uint32_t>(round * questions + i);
        question->journalId = journal ? journal->Arrived(std::move(arrival)) : 0;
        batch.push_back(std::move(question));
    }
    const double start = ThreadCpuUs();
    for (const QuestionPtr& question : batch)
        side.intake.Sink().Arrived(question);
    // The intake takes a burst in by slices, each turn posting the next.
    for (int pass = 0; pass < 1000000 && side.list->QuestionCount() < questions; ++pass)
        QCoreApplication::sendPostedEvents();
    while (const QuestionPtr current = side.desk.Current()) {
        side.desk.Answer(current->id, "OK:1");
        Drain();
    }
    const double used = ThreadCpuUs() - start;
    if (journal)
        journal->Flush(60000); // the writer's work stays out of the next burst
    return used / questions;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int questions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int bursts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    SetLogLineSink(&DropLine, nullptr); // the lines are made in both variants, and dropped
    ListSide side;
    if (!side.Create()) {
        std::printf("the waiting list could not be created\n");
        return 1;
    }
    kx::test::CTempFolder folder;
    JournalSettings settings;
    settings.folder = folder.Path();
    CJournal journal(settings);
    journal.Flush(60000); // the file exists

    std::vector<double> with, without;
    Burst(side, nullptr, questions, 0); // warms the list up
    for (int b = 0; b < bursts; ++b) {
        side.queue.SetJournal(&journal);
        with.push_back(Burst(side, &journal, questions, 2 * b + 1));
        side.queue.SetJournal(nullptr);
        without.push_back(Burst(side, nullptr, questions, 2 * b + 2));
    }
    const double medianWith = Median(with), medianWithout = Median(without);
    std::printf(
        "%d bursts of %d questions, listed, shown and answered on the user-interface thread\n", bursts, questions);
    std::printf("%-52s %.2f us per question (median of bursts)\n", "ui thread, journal on", medianWith);
    std::printf("%-52s %.2f us per question (median of bursts)\n", "ui thread, journal off", medianWithout);
    std::printf("%-52s %.2f us per question (target: at most 100 us)\n", "added by the journal (on - off)",
        medianWith - medianWithout);
    const JournalState state = journal.State();
    std::printf("journal: %lld questions written, %lld lost\n", static_cast<long long>(state.questionsWritten),
        static_cast<long long>(state.questionsLost));

    SetLogLineSink(nullptr, nullptr);
    return 0;
}
