// The waiting list as a view of the queue, with the window's desk beside it, wired as the view wires
// them: questions come through the run's road (the intake's sink, from any thread) and leave through
// it, the answers go to a route that records what it is asked to write.
#include "console/CWaitListDlg.h"
#include "console/QuestionAlarms.h"
#include "console/QuestionIntake.h"
#include "console/WindowDesk.h"
#include "queue/QuestionQueue.h"
#include "relay/AnswerRecord.h"
#include "relay/AnswerRoute.h"
#include "relay/LogLine.h"
#include "relay/Question.h"
#include "relay/ui/ScrambleCaption.h"
#include "tests/support/CurrentChangedCounter.h"

#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace kx;

namespace {

// A question as the run hands it on: a fresh id, its own payload block of 4 bytes.
QuestionPtr NewQuestion(std::int32_t socket, const char* peer = "127.0.0.1", std::uint32_t type = 1)
{
    auto question = std::make_shared<Question>();
    question->id = NextQuestionId();
    QuestionRecord& record = question->record;
    record.Id = static_cast<std::uint32_t>(socket) * 10;
    std::strcpy(record.Tag, "t");
    record.Socket = socket;
    std::strncpy(record.PeerIp, peer, sizeof record.PeerIp - 1);
    record.Type = type;
    static const std::uint8_t bytes[] = {'K', 'X', 'F', 'Q'};
    record.DataLength = sizeof bytes;
    record.Data = CopyQuestionBytes(bytes, sizeof bytes);
    return question;
}

// Delivers the posted events and those they post in turn (the intake takes a burst in over
// several turns).
void Drain()
{
    for (int pass = 0; pass < 64; ++pass)
        QCoreApplication::sendPostedEvents();
}

// Stands in for the control panel's alarm switches and alarms.
class CAlarmSwitches : public CQuestionAlarms {
public:
    int machineOn = 0;
    int musicOn = 0;
    QStringList alarms;

    int IsMachineAlarmOn() const override { return machineOn; }
    int IsMusicAlarmOn() const override { return musicOn; }
    void StartMachineAlarm() override { alarms << QStringLiteral("machine"); }
    void StartMusicAlarm() override { alarms << QStringLiteral("music"); }
};

// Where the answers go: what it was asked to write is recorded; writes succeed unless told
// otherwise.
class CRecordingRoute : public CAnswerRoute {
public:
    struct Sent {
        QuestionId question;
        std::int32_t socket;
        QByteArray answer;
    };

    int SendAnswer(const Question& question, const AnswerRecord& record) override
    {
        sent << Sent {question.id, question.record.Socket, QByteArray(record.Answer)};
        if (duringSend)
            duringSend();
        return result;
    }
    int Reject(const Question&) override { return 1; }
    void QuestionsLeft(int count) override { left += count; }
    void Reset()
    {
        sent.clear();
        result = 1;
        left = 0;
        duringSend = nullptr;
    }

    QList<Sent> sent;
    int result = 1;
    int left = 0;
    std::function<void()> duringSend; // runs inside the write, as the run's threads might meanwhile
};

std::mutex g_linesMutex;
QStringList g_lines; // guarded by g_linesMutex

void CollectLine(void*, char* line)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines << QString::fromUtf8(line).chopped(2);
    std::free(line);
}

QStringList TakeLines()
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    QStringList lines = g_lines;
    g_lines.clear();
    return lines;
}

} // namespace

class WaitListTest : public QObject {
    Q_OBJECT

    // The queue and its parts live across a test; the route outlives them all.
    CRecordingRoute m_route;
    CAlarmSwitches m_alarms;
    std::unique_ptr<CQuestionQueue> m_queue;
    std::unique_ptr<CQuestionIntake> m_intake;
    std::unique_ptr<CWindowDesk> m_desk;
    std::unique_ptr<QWidget> m_frame;
    CWaitListDlg* m_panel = nullptr;
    test::CCurrentChangedCounter m_counter;

    // The run's road: what its receive thread hands over and reports lost.
    void Arrive(const QuestionPtr& question) { QVERIFY(m_intake->Sink().Arrived(question)); }
    void Lost(const QuestionPtr& question) { m_intake->Sink().Gone(question->id); }

    // The rows as the list box shows them.
    QStringList Rows() const
    {
        QStringList rows;
        const QAbstractItemModel* model = m_panel->ListBox()->model();
        for (int i = 0; i < model->rowCount(); ++i)
            rows << model->index(i, 0).data().toString();
        return rows;
    }
    QModelIndex RowIndex(int row) const { return m_panel->ListBox()->model()->index(row, 0); }
    // The operator picks a row, as a click does.
    void PickRow(int row) const { m_panel->ListBox()->setCurrentIndex(RowIndex(row)); }
    QList<std::int32_t> ListedSockets() const
    {
        QList<std::int32_t> sockets;
        for (int i = 0; i < m_panel->QuestionCount(); ++i)
            sockets << m_panel->QuestionAt(i)->record.Socket;
        return sockets;
    }
    // The socket of the selected row's question; -1 when none is selected.
    std::int32_t SelectedSocket() const
    {
        const QuestionPtr question = m_panel->QuestionAt(m_panel->SelectedRow());
        return question ? question->record.Socket : -1;
    }
    // The question on screen, as the desk holds it; the list selects it.
    std::int32_t CurrentSocket() const { return m_desk->Current() ? m_desk->Current()->record.Socket : -1; }
    // The operator's answer to the question on screen.
    QueueAnswer AnswerCurrent(std::string_view answerGbk)
    {
        const QuestionPtr current = m_desk->Current();
        return m_desk->Answer(current ? current->id : 0, answerGbk);
    }
    void ResetCounts()
    {
        m_counter.changes = 0;
        m_counter.shown.clear();
        m_alarms.alarms.clear();
    }
    // Lists sockets 1..n, row 0 on screen; counts reset.
    QList<QuestionPtr> ListQuestions(int n)
    {
        QList<QuestionPtr> questions;
        for (int i = 1; i <= n; ++i) {
            questions << NewQuestion(i);
            Arrive(questions.back());
        }
        Drain();
        ResetCounts();
        TakeLines();
        return questions;
    }
    // Whether every one of them has been released by all who held it.
    static bool AllReleased(const std::vector<std::weak_ptr<const Question>>& held)
    {
        for (const auto& question : held) {
            if (!question.expired())
                return false;
        }
        return true;
    }

private slots:
    void initTestCase() { SetLogLineSink(&CollectLine, nullptr); }
    void cleanupTestCase() { SetLogLineSink(nullptr, nullptr); }

    // A frame holding a view holding the panel, as in the console; the desk and the alarms wired as
    // the view wires them, the answered count in the frame's caption.
    void init()
    {
        m_queue = std::make_unique<CQuestionQueue>();
        m_intake = std::make_unique<CQuestionIntake>(*m_queue);
        m_intake->SetRoute(&m_route);
        m_desk = std::make_unique<CWindowDesk>(*m_queue);
        m_frame = std::make_unique<QWidget>();
        auto* view = new QWidget(m_frame.get());
        m_panel = new CWaitListDlg(*m_queue);
        QVERIFY(m_panel->Create(view));
        m_panel->SetQuestionAlarms(&m_alarms);
        CWindowDesk* desk = m_desk.get();
        CWaitListDlg* panel = m_panel;
        connect(desk, &CWindowDesk::CurrentChanged, panel, &CWaitListDlg::ShowQuestion);
        connect(panel, &CWaitListDlg::RowChosen, desk, [desk, panel](QuestionId id) {
            if (!desk->Choose(id))
                panel->ShowQuestion(desk->Current());
        });
        connect(desk, &CWindowDesk::AnsweredCountChanged, m_frame.get(),
            [frame = m_frame.get()](int, const QString& caption) { frame->setWindowTitle(caption); });
        m_counter.Watch(*desk);
        desk->Open();
        m_route.Reset();
        m_alarms.machineOn = m_alarms.musicOn = 0;
        m_alarms.alarms.clear();
        TakeLines();
    }
    void cleanup()
    {
        // The desk leaves before the panels that show its question go, as in the view.
        m_desk.reset();
        m_frame.reset();
        m_intake.reset();
        m_queue.reset();
        m_panel = nullptr;
    }

    void templateControls()
    {
        const CDialogUnits& units = m_panel->Units();
        QCOMPARE(m_panel->size(), QSize(units.ToPixelsX(102), units.ToPixelsY(261)));
        QListView* list = m_panel->ListBox();
        QCOMPARE(list->objectName(), QStringLiteral("1014"));
        QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(list->geometry(), units.ToPixels(0, 17, 102, 244));
        auto* heading = m_panel->Control<QLabel>(1035);
        QVERIFY(heading->text() != QString::fromUtf8("等待答题列表")); // scrambled
        QCOMPARE(UnscrambleCaption(heading->text()), QString::fromUtf8("等待答题列表"));
    }

    void newQuestionsAndTheTimer()
    {
        m_alarms.machineOn = 1;
        m_alarms.musicOn = 1;
        QCOMPARE(m_panel->SelectedRow(), -1);
        QVERIFY(!m_panel->QuestionAt(0));
        QVERIFY(!m_desk->Current());

        // From the receive thread, as the run hands it over; the list takes it in on its own turn.
        const QuestionPtr first = NewQuestion(7, "192.168.1.5");
        std::thread receiver([this, first] { m_intake->Sink().Arrived(first); });
        receiver.join();
        QTRY_COMPARE(m_panel->QuestionCount(), 1);
        QCOMPARE(Rows(), QStringList {QString::fromUtf8("(0秒)<192.168.1.5>")});
        QCOMPARE(SelectedSocket(), 7);
        QCOMPARE(TakeLines(), QStringList {QString::fromUtf8("新的连接:192.168.1.5,id:7,请求类型:选项,数据长度:4")});
        QCOMPARE(m_alarms.alarms, (QStringList {"machine", "music"}));
        Drain();
        QCOMPARE(m_counter.changes, 1);
        QVERIFY(m_panel->IsTimerActive());
        // The very question that arrived, payload and all: shared, never copied.
        QCOMPARE(m_panel->QuestionAt(0), first);
        QCOMPARE(m_desk->Current(), first);
        QCOMPARE(m_panel->QuestionAt(0)->record.Data.get(), first->record.Data.get());

        // A second question: listed below, the selection stays, no change of question; alarms again.
        m_alarms.machineOn = 0;
        const QuestionPtr second = NewQuestion(9, "127.0.0.1", 42);
        Arrive(second);
        Drain();
        QCOMPARE(Rows().size(), 2);
        QCOMPARE(SelectedSocket(), 7);
        QCOMPARE(m_counter.changes, 1);
        QCOMPARE(m_alarms.alarms, (QStringList {"machine", "music", "music"}));
        QCOMPARE(TakeLines(), QStringList {QString::fromUtf8("新的连接:127.0.0.1,id:9,请求类型:类型42,数据长度:4")});

        // The same question handed over again changes nothing: not listed twice, counted as gone
        // from the list at once, the listed one keeps its own payload.
        auto again = std::make_shared<Question>(*first);
        again->record.Data = CopyQuestionBytes(first->record.Data.get(), first->record.DataLength);
        std::strcpy(again->record.PeerIp, "10.0.0.1");
        Arrive(again);
        Drain();
        QCOMPARE(Rows().size(), 2);
        QVERIFY(TakeLines().isEmpty());
        QCOMPARE(m_alarms.alarms.size(), 3);
        QCOMPARE(m_route.left, 1);
        QCOMPARE(m_panel->QuestionAt(0), first);

        // After a quiet second both rows have waited one second.
        QTRY_COMPARE(
            Rows(), (QStringList {QString::fromUtf8("(1秒)<192.168.1.5>"), QString::fromUtf8("(1秒)<127.0.0.1>")}));
        QCOMPARE(SelectedSocket(), 7);

        // The operator picks a row: the desk shows that question.
        PickRow(1);
        Drain();
        QCOMPARE(m_counter.changes, 2);
        QCOMPARE(CurrentSocket(), 9);
        QCOMPARE(SelectedSocket(), 9);

        m_intake->Sink().Gone(NextQuestionId()); // never listed: nothing changes
        Lost(second);
        Lost(first);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
        QVERIFY(!m_panel->IsTimerActive());
        QCOMPARE(TakeLines(),
            (QStringList {QString::fromUtf8("客户:127.0.0.1断开"), QString::fromUtf8("客户:192.168.1.5断开")}));
    }

    // Three questions (sockets 1, 2, 3); the one on screen and a leaving one.
    void goneKeepsTheCurrentQuestion_data()
    {
        QTest::addColumn<int>("selectedRow");
        QTest::addColumn<int>("leavingRow");
        QTest::addColumn<int>("selectedSocket");
        QTest::addColumn<int>("notifications");
        QTest::newRow("above the selection") << 2 << 0 << 3 << 0;
        QTest::newRow("below the selection") << 0 << 2 << 1 << 0;
        QTest::newRow("the selection itself") << 1 << 1 << 1 << 1;
        QTest::newRow("the last row while selected") << 2 << 2 << 1 << 1;
    }
    void goneKeepsTheCurrentQuestion()
    {
        QFETCH(int, selectedRow);
        QFETCH(int, leavingRow);
        QFETCH(int, selectedSocket);
        QFETCH(int, notifications);
        QList<QuestionPtr> questions = ListQuestions(3);
        PickRow(selectedRow);
        Drain();
        ResetCounts();

        Lost(questions[leavingRow]);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 2);
        QCOMPARE(SelectedSocket(), selectedSocket);
        QCOMPARE(CurrentSocket(), selectedSocket);
        QCOMPARE(m_counter.changes, notifications);
        QVERIFY(m_panel->IsTimerActive());
        for (int i = 0; i < 3; ++i) {
            if (i != leavingRow)
                Lost(questions[i]);
        }
        Drain();
        QVERIFY(!m_panel->IsTimerActive());
    }

    // The operator cannot leave the list without a current question: a Ctrl+click (or Ctrl+Space) on
    // the selected row keeps it selected and changes nothing, so list and panels agree.
    void selectedRowCannotBeDeselected_data()
    {
        QTest::addColumn<bool>("byMouse");
        QTest::newRow("Ctrl+click") << true;
        QTest::newRow("Ctrl+Space") << false;
    }
    void selectedRowCannotBeDeselected()
    {
        QFETCH(bool, byMouse);
        QList<QuestionPtr> questions = ListQuestions(2);
        QListView* list = m_panel->ListBox();
        if (byMouse) {
            const QPoint row0 = list->visualRect(RowIndex(0)).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, row0);
        } else {
            QTest::keyClick(list, Qt::Key_Space, Qt::ControlModifier);
        }
        Drain();
        QCOMPARE(SelectedSocket(), 1);
        QVERIFY(list->selectionModel()->isSelected(RowIndex(0)));
        QCOMPARE(m_counter.changes, 0);
        m_panel->RedrawList(); // as the stop does
        QCOMPARE(SelectedSocket(), 1);
        Drain();
        QCOMPARE(m_counter.changes, 0);
        for (const QuestionPtr& question : questions)
            Lost(question);
        Drain();
    }

    void answerSentCountedAndRemoved()
    {
        QList<QuestionPtr> questions = ListQuestions(3);
        QCOMPARE(AnswerCurrent("OK:3"), QueueAnswer::Sent);
        QCOMPARE(m_route.sent.size(), 1);
        QCOMPARE(m_route.sent[0].socket, 1);
        QCOMPARE(m_route.sent[0].answer, QByteArray("OK:3"));
        QCOMPARE(m_route.sent[0].question, questions[0]->id); // the key of its connection
        QCOMPARE(m_desk->AnsweredCount(), 1);
        QCOMPARE(UnscrambleCaption(m_frame->windowTitle()), QString::fromUtf8("Kexo答题器 v24.0  (已答题:1)"));
        // Out of the list at once, before any event is delivered: the answered question cannot
        // take a second answer, the next one goes to the next question.
        QCOMPARE(m_panel->QuestionCount(), 2);
        QCOMPARE(SelectedSocket(), 2);
        QCOMPARE(CurrentSocket(), 2);
        QCOMPARE(TakeLines(), QStringList {QString::fromUtf8("客户:127.0.0.1断开")});
        Drain();
        QCOMPARE(m_counter.changes, 1); // once: the next question, nothing more
        QCOMPARE(m_counter.shown, (std::vector<QuestionId> {questions[1]->id}));
        QCOMPARE(AnswerCurrent("OK:next"), QueueAnswer::Sent);
        QCOMPARE(m_route.sent.size(), 2);
        QCOMPARE(m_route.sent[1].socket, 2);
        QCOMPARE(m_route.sent[1].answer, QByteArray("OK:next"));
        QCOMPARE(SelectedSocket(), 3);

        // A write that fails: the question leaves all the same, uncounted.
        m_route.result = 0;
        const QString title = m_frame->windowTitle();
        QCOMPARE(AnswerCurrent("OK:x"), QueueAnswer::NotSent);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
        QCOMPARE(m_desk->AnsweredCount(), 2);
        QCOMPARE(m_frame->windowTitle(), title);
        QVERIFY(!m_panel->IsTimerActive());

        // Nothing on screen, or a text that does not fit: nothing is sent or removed.
        QCOMPARE(AnswerCurrent("OK:nobody"), QueueAnswer::NotHeld);
        QCOMPARE(m_desk->Answer(questions[2]->id, "OK:again"), QueueAnswer::NotHeld); // already answered
        QCOMPARE(m_route.sent.size(), 3);
        for (const QuestionPtr& question : questions)
            Lost(question); // answered, then disconnected
        const QuestionPtr fourth = NewQuestion(5);
        Arrive(fourth);
        Drain();
        QCOMPARE(AnswerCurrent("OK:" + std::string(253, 'a')), QueueAnswer::TooLong);
        QCOMPARE(m_route.sent.size(), 3);
        QCOMPARE(m_panel->QuestionCount(), 1);
        Lost(fourth);
        Drain();
    }

    // The skip moves the current question to the end with its waiting time; the oldest of the
    // others becomes current and the panels are told once. A question alone stays as it is.
    void skipMovesTheCurrentQuestionToTheEnd_data()
    {
        QTest::addColumn<int>("selectedRow");
        QTest::newRow("the oldest") << 0;
        QTest::newRow("one in the middle") << 1;
        QTest::newRow("the newest") << 2;
    }
    void skipMovesTheCurrentQuestionToTheEnd()
    {
        QFETCH(int, selectedRow);
        QList<QuestionPtr> questions = ListQuestions(3);
        QTRY_COMPARE(Rows().first(), QString::fromUtf8("(1秒)<127.0.0.1>"));
        const QuestionPtr late = NewQuestion(4); // waited no second yet
        Arrive(late);
        Drain();
        PickRow(selectedRow);
        Drain();
        ResetCounts();
        TakeLines();
        const QuestionPtr skipped = m_panel->QuestionAt(selectedRow);

        QVERIFY(m_desk->Skip());
        QList<std::int32_t> order {1, 2, 3, 4};
        order.move(selectedRow, 3);
        QCOMPARE(ListedSockets(), order);
        QCOMPARE(m_panel->QuestionAt(3), skipped); // the same question, payload and all
        QCOMPARE(m_queue->At(3).waitSeconds, 1u);
        QCOMPARE(Rows().last(), QString::fromUtf8("(1秒)<127.0.0.1>"));
        QCOMPARE(Rows()[2], QString::fromUtf8("(0秒)<127.0.0.1>")); // the late one, just before it
        QCOMPARE(SelectedSocket(), order.first());
        QCOMPARE(CurrentSocket(), order.first());
        Drain();
        QCOMPARE(m_counter.changes, 1);
        QVERIFY(TakeLines().isEmpty());

        // The skipped question is answered like any other once its turn comes.
        PickRow(3);
        QCOMPARE(AnswerCurrent("OK:1"), QueueAnswer::Sent);
        QCOMPARE(m_route.sent.back().question, questions.value(selectedRow, late)->id);

        for (const QuestionPtr& question : questions)
            Lost(question);
        Lost(late);
        Drain();
        ResetCounts();
        const QuestionPtr alone = NewQuestion(9);
        Arrive(alone);
        Drain();
        ResetCounts();
        QVERIFY(!m_desk->Skip()); // nothing else waits
        QCOMPARE(SelectedSocket(), 9);
        Drain();
        QCOMPARE(m_counter.changes, 0);
        Lost(alone);
        Drain();
    }

    // What the operator scrolled to stays where it is while the seconds go by and questions come
    // and go below it.
    void scrollPositionStays_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("a second") << QStringLiteral("second");
        QTest::newRow("a question arrives") << QStringLiteral("arrival");
        QTest::newRow("the last question leaves") << QStringLiteral("departure");
    }
    void scrollPositionStays()
    {
        QFETCH(QString, change);
        m_frame->show();
        m_panel->ListBox()->resize(m_panel->ListBox()->width(), 120);
        QList<QuestionPtr> questions = ListQuestions(100);
        QScrollBar* bar = m_panel->ListBox()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 40);
        bar->setValue(bar->maximum() / 2);
        const int position = bar->value();
        QVERIFY(position > 0);

        QuestionPtr extra;
        if (change == "second") {
            QTRY_COMPARE(Rows().first(), QString::fromUtf8("(1秒)<127.0.0.1>"));
        } else if (change == "arrival") {
            extra = NewQuestion(101);
            Arrive(extra);
        } else {
            Lost(questions.takeLast());
        }
        Drain();
        QCoreApplication::processEvents(); // the view's own layout
        QCOMPARE(bar->value(), position);
        QCOMPARE(SelectedSocket(), 1);

        for (const QuestionPtr& question : questions)
            Lost(question);
        if (extra)
            Lost(extra);
        Drain();
    }

    // Every row is wide enough for the widest text: no address is cut or shortened.
    void rowsFitTheWidestText()
    {
        m_frame->show();
        const QuestionPtr narrow = NewQuestion(1, "1.2.3.4");
        const QuestionPtr wide = NewQuestion(2, "255.255.255.255");
        Arrive(narrow);
        Arrive(wide);
        Drain();
        QCoreApplication::processEvents();
        QListView* list = m_panel->ListBox();
        const int needed = list->fontMetrics().horizontalAdvance(Rows()[1]);
        QVERIFY2(list->visualRect(RowIndex(0)).width() >= needed, qPrintable(QString::number(needed)));
        QVERIFY(list->visualRect(RowIndex(1)).width() >= needed);
        QVERIFY(list->visualRect(RowIndex(1)).top() >= list->visualRect(RowIndex(0)).bottom());
        Lost(narrow);
        Lost(wide);
        Drain();
    }

    // While an answer is written, its client goes and a new client gets the same socket number
    // and asks: the answered question leaves, the new one stays listed.
    void answeredSocketReusedDuringTheSend()
    {
        QList<QuestionPtr> questions = ListQuestions(1);
        const QuestionPtr newcomer = NewQuestion(1, "127.0.0.2");
        m_route.duringSend = [&] {
            // The run's receive thread, meanwhile.
            std::thread receiver([&] {
                m_intake->Sink().Gone(questions[0]->id);
                m_intake->Sink().Arrived(newcomer);
            });
            receiver.join();
        };
        QCOMPARE(AnswerCurrent("OK:1"), QueueAnswer::Sent);
        Drain();
        QCOMPARE(Rows(), QStringList {QString::fromUtf8("(0秒)<127.0.0.2>")});
        QCOMPARE(SelectedSocket(), 1);
        QCOMPARE(m_desk->Current(), newcomer);
        QCOMPARE(QByteArray(m_desk->Current()->record.PeerIp), QByteArray("127.0.0.2"));
        Lost(newcomer);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
    }

    // Every question and its payload is released once nobody holds it any more, whatever the order of
    // events (the sanitizer build checks for leaks, double frees and use after free).
    void ownershipScenarios_data()
    {
        QTest::addColumn<QString>("scenario");
        for (const char* s :
            {"answered then disconnected", "disconnected while waiting", "same question twice then disconnected",
                "stop with questions listed", "panel closed with events queued"})
            QTest::newRow(s) << QString::fromUtf8(s);
    }
    void ownershipScenarios()
    {
        QFETCH(QString, scenario);
        std::vector<std::weak_ptr<const Question>> held;
        {
            QList<QuestionPtr> questions = ListQuestions(2);
            for (const QuestionPtr& question : questions)
                held.push_back(question);
            if (scenario == "answered then disconnected") {
                QCOMPARE(AnswerCurrent("OK:a"), QueueAnswer::Sent);
                Drain();
                Lost(questions[0]);
                Lost(questions[1]);
            } else if (scenario == "disconnected while waiting") {
                Lost(questions[1]);
                Lost(questions[0]);
            } else if (scenario == "same question twice then disconnected") {
                auto twice = std::make_shared<Question>(*questions[1]);
                held.push_back(twice);
                Arrive(twice);
                Drain();
                QCOMPARE(m_panel->QuestionCount(), 2);
                Lost(twice);
                Lost(questions[1]);
                Lost(questions[0]);
            } else if (scenario == "stop with questions listed") {
                // The view empties the list at a stop; the run then reports the losses.
                m_queue->Clear();
                m_panel->RedrawList();
                Lost(questions[0]);
                Lost(questions[1]);
            } else {
                // Still listed, and the panels go away with reports for the list still queued; the
                // intake then goes with some of them never taken in.
                const auto arrive = [&](std::int32_t socket) {
                    const QuestionPtr question = NewQuestion(socket);
                    held.push_back(question);
                    Arrive(question);
                    return question->id;
                };
                m_intake->Sink().Gone(arrive(3));
                Lost(questions[0]);
                m_desk.reset();
                m_frame.reset();
                m_intake->TakeAll();
                QCOMPARE(m_queue->Count(), 1);
                arrive(4);
                Lost(questions[1]);
                m_intake.reset();
                m_queue.reset();
                questions.clear();
                QVERIFY(AllReleased(held));
                return;
            }
        }
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
        QCOMPARE(Rows(), QStringList());
        QVERIFY(!m_desk->Current());
        if (scenario == "stop with questions listed") {
            // The question on screen stays on show after a stop, until the next one comes.
            const QuestionPtr next = NewQuestion(5);
            Arrive(next);
            Drain();
            QCOMPARE(m_desk->Current(), next);
            Lost(next);
            Drain();
        }
        QVERIFY(AllReleased(held));
    }

    // The list is a view: without it the queue still takes questions in and lets them go, holding
    // nothing once they are gone.
    void withoutPanelQuestionsAreReleased()
    {
        m_desk.reset();
        m_frame.reset();
        std::weak_ptr<const Question> held;
        {
            const QuestionPtr question = NewQuestion(3);
            held = question;
            Arrive(question);
        }
        Drain();
        QCOMPARE(m_queue->Count(), 1);
        QVERIFY(TakeLines().isEmpty()); // the list's lines come with the list
        m_intake->Sink().Gone(m_queue->At(0).question->id);
        Drain();
        QCOMPARE(m_queue->Count(), 0);
        QVERIFY(held.expired());
    }
};

QTEST_MAIN(WaitListTest)
#include "WaitListTest.moc"
