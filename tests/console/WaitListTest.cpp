#include "relay/AnswerRecord.h"
#include "relay/LogLine.h"
#include "relay/Messages.h"
#include "relay/QuestionRecord.h"
#include "relay/WaitListPost.h"
#include "relay/ui/CWaitListDlg.h"
#include "relay/ui/PanelAccess.h"
#include "relay/ui/QuestionAlarms.h"
#include "relay/ui/ScrambleCaption.h"
#include "relay/ui/WindowMessageEvent.h"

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

// A record as the receive thread builds it: new'ed, with its own Data block.
QuestionRecord* NewRecord(std::int32_t socket, const char* peer = "127.0.0.1", std::uint32_t type = 1)
{
    auto* record = new QuestionRecord {};
    record->Id = static_cast<std::uint32_t>(socket) * 10;
    std::strcpy(record->Tag, "t");
    record->Socket = socket;
    std::strncpy(record->PeerIp, peer, sizeof record->PeerIp - 1);
    record->Type = type;
    record->DataLength = 4;
    record->Data = AllocateQuestionData(4);
    return record;
}

std::uintptr_t W(QuestionRecord* record)
{
    return reinterpret_cast<std::uintptr_t>(record);
}

// Delivers the posted messages and those they post in turn (the list takes a burst in over
// several turns).
void Drain()
{
    for (int pass = 0; pass < 64; ++pass)
        QCoreApplication::sendPostedEvents();
}

void NewQuestion(QuestionRecord* record)
{
    PostToWaitList(WM_NEW_QUESTION, W(record), 0);
}

// The receive thread's report of a lost connection.
void Lost(QuestionRecord* record)
{
    PostToWaitList(WM_QUESTION_GONE, static_cast<std::uint32_t>(record->Socket), W(record));
}

// Stands in for the control panel (its switches and alarms) or the image panel.
class CFakePanel : public QWidget, public CQuestionAlarms {
    Q_OBJECT

public:
    int currentChanged = 0;
    int machineOn = 0;
    int musicOn = 0;
    QStringList alarms;

    int IsMachineAlarmOn() const override { return machineOn; }
    int IsMusicAlarmOn() const override { return musicOn; }
    void StartMachineAlarm() override { alarms << QStringLiteral("machine"); }
    void StartMusicAlarm() override { alarms << QStringLiteral("music"); }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == WindowMessageType(WM_CURRENT_CHANGED)) {
            ++currentChanged;
            return true;
        }
        return QWidget::event(e);
    }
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

// What the fake sender was asked to write.
struct Sent {
    std::int32_t socket;
    QByteArray answer;
    const QuestionRecord* question;
};
QList<Sent> g_sent;
int g_sendResult = 1;
std::function<void()> g_duringSend; // runs inside the write, as other threads might meanwhile

int FakeSend(std::int32_t socket, const AnswerRecord& record, const QuestionRecord* question)
{
    g_sent << Sent {socket, QByteArray(record.Answer), question};
    if (g_duringSend)
        g_duringSend();
    return g_sendResult;
}

} // namespace

class WaitListTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> m_frame;
    CFakePanel* m_control = nullptr;
    CFakePanel* m_image = nullptr;
    CWaitListDlg* m_panel = nullptr;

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
            sockets << m_panel->QuestionAt(i).Socket;
        return sockets;
    }
    std::int32_t SelectedSocket() const
    {
        QuestionRecord q;
        m_panel->GetSelectedQuestion(q);
        return q.Data ? q.Socket : -1;
    }
    void ResetCounts()
    {
        m_control->currentChanged = m_image->currentChanged = 0;
        m_control->alarms.clear();
    }
    // Lists sockets 1..n, row 0 selected; counts reset.
    QList<QuestionRecord*> ListQuestions(int n)
    {
        QList<QuestionRecord*> records;
        for (int i = 1; i <= n; ++i) {
            records << NewRecord(i);
            NewQuestion(records.back());
        }
        Drain();
        ResetCounts();
        TakeLines();
        return records;
    }

private slots:
    void initTestCase()
    {
        SetLogLineSink(&CollectLine, nullptr);
        CWaitListDlg::SetAnswerSender(&FakeSend);
    }
    void cleanupTestCase()
    {
        SetLogLineSink(nullptr, nullptr);
        CWaitListDlg::SetAnswerSender(nullptr);
    }

    // A frame holding a view holding the panel, as in the console; the two other panels faked.
    void init()
    {
        m_frame = std::make_unique<QWidget>();
        auto* view = new QWidget(m_frame.get());
        m_control = new CFakePanel();
        m_image = new CFakePanel();
        m_control->setParent(m_frame.get());
        m_image->setParent(m_frame.get());
        g_controlPanel.store(m_control);
        g_imagePanel.store(m_image);
        m_panel = new CWaitListDlg();
        g_waitListPanel.store(m_panel);
        QVERIFY(m_panel->Create(view));
        // Wired as the view wires the console: the alarms, and the answered count in the caption.
        m_panel->SetQuestionAlarms(m_control);
        connect(m_panel, &CWaitListDlg::AnsweredCountChanged, m_frame.get(),
            [frame = m_frame.get()](int, const QString& caption) { frame->setWindowTitle(caption); });
        g_sent.clear();
        g_sendResult = 1;
        g_duringSend = nullptr;
        TakeLines();
    }
    void cleanup()
    {
        g_controlPanel.store(nullptr);
        g_imagePanel.store(nullptr);
        m_frame.reset();
        QCOMPARE(g_waitListPanel.load(), nullptr);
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
        m_control->machineOn = 1;
        m_control->musicOn = 1;
        QuestionRecord none;
        m_panel->GetSelectedQuestion(none);
        QVERIFY(none.Data == nullptr && none.Socket == 0);

        QuestionRecord* first = NewRecord(7, "192.168.1.5");
        const std::uint8_t* firstData = first->Data;
        std::thread receiver([first] { NewQuestion(first); });
        receiver.join();
        QTRY_COMPARE(m_panel->QuestionCount(), 1);
        QCOMPARE(Rows(), QStringList {QString::fromUtf8("(0秒)<192.168.1.5>")});
        QCOMPARE(SelectedSocket(), 7);
        QCOMPARE(TakeLines(), QStringList {QString::fromUtf8("新的连接:192.168.1.5,id:7,请求类型:选项,数据长度:4")});
        QCOMPARE(m_control->alarms, (QStringList {"machine", "music"}));
        Drain();
        QCOMPARE(m_control->currentChanged, 1);
        QCOMPARE(m_image->currentChanged, 1);
        QVERIFY(m_panel->IsTimerActive());
        QuestionRecord selected;
        m_panel->GetSelectedQuestion(selected);
        QCOMPARE(selected.Data, firstData);
        QCOMPARE(first->Data, nullptr); // the entry owns it

        // A second question: listed below, the selection stays, no notification; alarms again.
        m_control->machineOn = 0;
        QuestionRecord* second = NewRecord(9, "127.0.0.1", 42);
        NewQuestion(second);
        Drain();
        QCOMPARE(Rows().size(), 2);
        QCOMPARE(SelectedSocket(), 7);
        QCOMPARE(m_control->currentChanged, 1);
        QCOMPARE(m_control->alarms, (QStringList {"machine", "music", "music"}));
        QCOMPARE(TakeLines(), QStringList {QString::fromUtf8("新的连接:127.0.0.1,id:9,请求类型:类型42,数据长度:4")});

        // The same socket again changes nothing and keeps its own payload.
        QuestionRecord* sameSocket = NewRecord(7, "10.0.0.1");
        NewQuestion(sameSocket);
        Drain();
        QCOMPARE(Rows().size(), 2);
        QVERIFY(TakeLines().isEmpty());
        QCOMPARE(m_control->alarms.size(), 3);
        QVERIFY(sameSocket->Data != nullptr);

        // After a quiet second both rows have waited one second.
        QTRY_COMPARE(
            Rows(), (QStringList {QString::fromUtf8("(1秒)<192.168.1.5>"), QString::fromUtf8("(1秒)<127.0.0.1>")}));
        QCOMPARE(SelectedSocket(), 7);

        // The operator picks a row: the panels are told.
        PickRow(1);
        Drain();
        QCOMPARE(m_control->currentChanged, 2);
        QCOMPARE(m_image->currentChanged, 2);

        Lost(sameSocket); // not listed: only its record goes
        Lost(second);
        Lost(first);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
        QVERIFY(!m_panel->IsTimerActive());
        QCOMPARE(TakeLines(),
            (QStringList {QString::fromUtf8("客户:127.0.0.1断开"), QString::fromUtf8("客户:192.168.1.5断开")}));
    }

    // Three questions (sockets 1, 2, 3); the selected one and a leaving one.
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
        QList<QuestionRecord*> records = ListQuestions(3);
        PickRow(selectedRow);
        Drain();
        ResetCounts();

        Lost(records[leavingRow]);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 2);
        QCOMPARE(SelectedSocket(), selectedSocket);
        QCOMPARE(m_control->currentChanged, notifications);
        QCOMPARE(m_image->currentChanged, notifications);
        QVERIFY(m_panel->IsTimerActive());
        for (int i = 0; i < 3; ++i) {
            if (i != leavingRow)
                Lost(records[i]);
        }
        Drain();
        QVERIFY(!m_panel->IsTimerActive());
    }

    // The operator cannot leave the list without a current question: a Ctrl+click (or Ctrl+Space) on
    // the selected row keeps it selected and tells the panels nothing, so list and panels agree.
    void selectedRowCannotBeDeselected_data()
    {
        QTest::addColumn<bool>("byMouse");
        QTest::newRow("Ctrl+click") << true;
        QTest::newRow("Ctrl+Space") << false;
    }
    void selectedRowCannotBeDeselected()
    {
        QFETCH(bool, byMouse);
        QList<QuestionRecord*> records = ListQuestions(2);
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
        QCOMPARE(m_control->currentChanged, 0);
        QCOMPARE(m_image->currentChanged, 0);
        m_panel->RedrawList(); // as the timer does
        QCOMPARE(SelectedSocket(), 1);
        Drain();
        QCOMPARE(m_control->currentChanged, 0);
        for (QuestionRecord* record : records)
            Lost(record);
        Drain();
    }

    void answerSentCountedAndRemoved()
    {
        QList<QuestionRecord*> records = ListQuestions(3);
        QCOMPARE(m_panel->AnswerSelected("OK:3"), 1);
        QCOMPARE(g_sent.size(), 1);
        QCOMPARE(g_sent[0].socket, 1);
        QCOMPARE(g_sent[0].answer, QByteArray("OK:3"));
        QCOMPARE(g_sent[0].question, records[0]); // the key of its connection
        QCOMPARE(m_panel->AnsweredCount(), 1);
        QCOMPARE(UnscrambleCaption(m_frame->windowTitle()), QString::fromUtf8("Kexo答题器 v24.0  (已答题:1)"));
        // Out of the list at once, before any message is delivered: the answered question cannot
        // take a second answer, the next one goes to the next question.
        QCOMPARE(m_panel->QuestionCount(), 2);
        QCOMPARE(SelectedSocket(), 2);
        QCOMPARE(TakeLines(), QStringList {QString::fromUtf8("客户:127.0.0.1断开")});
        Drain();
        QCOMPARE(m_control->currentChanged, 2); // from the answer and from the removal
        QCOMPARE(m_image->currentChanged, 2);
        QCOMPARE(m_panel->AnswerSelected("OK:next"), 1);
        QCOMPARE(g_sent.size(), 2);
        QCOMPARE(g_sent[1].socket, 2);
        QCOMPARE(g_sent[1].answer, QByteArray("OK:next"));
        QCOMPARE(SelectedSocket(), 3);

        // A write that fails: the question leaves all the same, uncounted.
        g_sendResult = 0;
        const QString title = m_frame->windowTitle();
        QCOMPARE(m_panel->AnswerSelected("OK:x"), 0);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
        QCOMPARE(m_panel->AnsweredCount(), 2);
        QCOMPARE(m_frame->windowTitle(), title);
        QVERIFY(!m_panel->IsTimerActive());

        // Nothing selected, or a text that does not fit: nothing is sent or removed.
        QCOMPARE(m_panel->AnswerSelected("OK:nobody"), 0);
        QCOMPARE(g_sent.size(), 3);
        for (QuestionRecord* record : records)
            Lost(record); // answered, then disconnected
        QuestionRecord* fourth = NewRecord(5);
        NewQuestion(fourth);
        Drain();
        QCOMPARE(m_panel->AnswerSelected("OK:" + std::string(253, 'a')), 0);
        QCOMPARE(g_sent.size(), 3);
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
        QList<QuestionRecord*> records = ListQuestions(3);
        QTRY_COMPARE(Rows().first(), QString::fromUtf8("(1秒)<127.0.0.1>"));
        QuestionRecord* late = NewRecord(4); // waited no second yet
        NewQuestion(late);
        Drain();
        PickRow(selectedRow);
        Drain();
        ResetCounts();
        TakeLines();
        const QuestionRecord skipped = m_panel->QuestionAt(selectedRow);

        QVERIFY(m_panel->SkipSelected());
        QList<std::int32_t> order {1, 2, 3, 4};
        order.move(selectedRow, 3);
        QCOMPARE(ListedSockets(), order);
        const QuestionRecord last = m_panel->QuestionAt(3);
        QCOMPARE(last.Id, skipped.Id);
        QCOMPARE(last.Data, skipped.Data); // the same question, payload and all
        QCOMPARE(last.WaitSeconds, 1u);
        QCOMPARE(Rows().last(), QString::fromUtf8("(1秒)<127.0.0.1>"));
        QCOMPARE(Rows()[2], QString::fromUtf8("(0秒)<127.0.0.1>")); // the late one, just before it
        QCOMPARE(SelectedSocket(), order.first());
        Drain();
        QCOMPARE(m_control->currentChanged, 1);
        QCOMPARE(m_image->currentChanged, 1);
        QVERIFY(TakeLines().isEmpty());

        // The skipped question is answered like any other once its turn comes.
        PickRow(3);
        QCOMPARE(m_panel->AnswerSelected("OK:1"), 1);
        QCOMPARE(g_sent.back().question, records.value(selectedRow, late));

        for (QuestionRecord* record : records)
            Lost(record);
        Lost(late);
        Drain();
        ResetCounts();
        QuestionRecord* alone = NewRecord(9);
        NewQuestion(alone);
        Drain();
        ResetCounts();
        QVERIFY(!m_panel->SkipSelected()); // nothing else waits
        QCOMPARE(SelectedSocket(), 9);
        Drain();
        QCOMPARE(m_control->currentChanged, 0);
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
        QList<QuestionRecord*> records = ListQuestions(100);
        QScrollBar* bar = m_panel->ListBox()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 40);
        bar->setValue(bar->maximum() / 2);
        const int position = bar->value();
        QVERIFY(position > 0);

        QuestionRecord* extra = nullptr;
        if (change == "second") {
            QTRY_COMPARE(Rows().first(), QString::fromUtf8("(1秒)<127.0.0.1>"));
        } else if (change == "arrival") {
            extra = NewRecord(101);
            NewQuestion(extra);
        } else {
            Lost(records.takeLast());
        }
        Drain();
        QCoreApplication::processEvents(); // the view's own layout
        QCOMPARE(bar->value(), position);
        QCOMPARE(SelectedSocket(), 1);

        for (QuestionRecord* record : records)
            Lost(record);
        if (extra)
            Lost(extra);
        Drain();
    }

    // Every row is wide enough for the widest text: no address is cut or shortened.
    void rowsFitTheWidestText()
    {
        m_frame->show();
        QuestionRecord* narrow = NewRecord(1, "1.2.3.4");
        QuestionRecord* wide = NewRecord(2, "255.255.255.255");
        NewQuestion(narrow);
        NewQuestion(wide);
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
        QList<QuestionRecord*> records = ListQuestions(1);
        QuestionRecord* newcomer = NewRecord(1, "127.0.0.2");
        g_duringSend = [&] {
            Lost(records[0]);
            NewQuestion(newcomer);
        };
        QCOMPARE(m_panel->AnswerSelected("OK:1"), 1);
        Drain();
        QCOMPARE(Rows(), QStringList {QString::fromUtf8("(0秒)<127.0.0.2>")});
        QuestionRecord selected;
        m_panel->GetSelectedQuestion(selected);
        QCOMPARE(selected.Socket, 1);
        QCOMPARE(QByteArray(selected.PeerIp), QByteArray("127.0.0.2"));
        Lost(newcomer);
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
    }

    // Every payload and record is released exactly once, whatever the order of events (the
    // sanitizer build checks for leaks, double frees and use after free).
    void ownershipScenarios_data()
    {
        QTest::addColumn<QString>("scenario");
        for (const char* s : {"answered then disconnected", "disconnected while waiting",
                 "duplicate socket then disconnected", "stop with questions listed", "panel closed with events queued"})
            QTest::newRow(s) << QString::fromUtf8(s);
    }
    void ownershipScenarios()
    {
        QFETCH(QString, scenario);
        QList<QuestionRecord*> records = ListQuestions(2);
        if (scenario == "answered then disconnected") {
            QCOMPARE(m_panel->AnswerSelected("OK:a"), 1);
            Drain();
            Lost(records[0]);
            Lost(records[1]);
        } else if (scenario == "disconnected while waiting") {
            Lost(records[1]);
            Lost(records[0]);
        } else if (scenario == "duplicate socket then disconnected") {
            QuestionRecord* duplicate = NewRecord(2);
            NewQuestion(duplicate);
            Drain();
            QCOMPARE(m_panel->QuestionCount(), 2);
            Lost(duplicate);
            Lost(records[1]);
            Lost(records[0]);
        } else if (scenario == "stop with questions listed") {
            // The control panel empties the list; the stop then hands back the attached records.
            m_panel->ClearQuestions();
            m_panel->RedrawList();
            Lost(records[0]);
            Lost(records[1]);
        } else {
            // Still listed, and the list goes away with messages for it in the queue.
            QuestionRecord* late = NewRecord(3);
            NewQuestion(late);
            Lost(late);
            Lost(records[0]);
            m_frame.reset();
            QVERIFY(!PostToWaitList(WM_QUESTION_GONE, 2, W(records[1]))); // released at once
            return;
        }
        Drain();
        QCOMPARE(m_panel->QuestionCount(), 0);
        QCOMPARE(Rows(), QStringList());
    }

    void withoutPanelRecordsAreReleased()
    {
        m_frame.reset();
        QuestionRecord* record = NewRecord(3);
        QVERIFY(!PostToWaitList(WM_NEW_QUESTION, W(record), 0));
        QCOMPARE(record->Data, nullptr); // the record itself stays with its connection
        QVERIFY(!PostToWaitList(WM_QUESTION_GONE, 3, W(record)));
    }
};

QTEST_MAIN(WaitListTest)
#include "WaitListTest.moc"
