#include "console/ControlPanelDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/Kx_faq_serverApp.h"
#include "console/MainFrame.h"
#include "platform/CodePage.h"
#include "relay/LogLine.h"
#include "relay/RequestType.h"
#include "relay/ServerRun.h"
#include "relay/ui/MessageNotifier.h"
#include "relay/ui/ScrambleCaption.h"
#include "tests/support/Asker.h"
#include "tests/support/ConsoleFixture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PictureRequest.h"
#include "tests/support/TestStation.h"
#include "tools/FaqClient.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QtTest>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen

// Types text as key presses carrying their characters (QTest::keyClicks knows only Latin-1).
void TypeText(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

const std::vector<std::uint8_t> kPayload(16, 0x5A); // not an image container: no picture

std::vector<std::uint8_t> Request(std::uint32_t id, const char* tag, RequestType type)
{
    return BuildRequestFrame(id, tag, static_cast<std::uint32_t>(type), kPayload);
}

// A client on a socket of the test's own, so that it can leave while its question waits.
class CRawClient {
public:
    CRawClient(std::uint16_t port, std::uint32_t id, RequestType type)
        : CRawClient(port, Request(id, "raw", type))
    {
    }
    CRawClient(std::uint16_t port, const std::vector<std::uint8_t>& frame)
    {
        m_fd = ConnectLoopback(port, kWaitMs);
        m_asked = m_fd >= 0 && SendAll(m_fd, frame.data(), frame.size());
    }
    ~CRawClient() { Close(); }
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    bool Asked() const { return m_asked; }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    // The first answer's text, or "" when the connection ended or nothing came in time.
    QByteArray ReceiveAnswer()
    {
        std::uint8_t bytes[4 + kAnswerRecordSize];
        if (m_fd < 0 || !RecvAll(m_fd, bytes, sizeof bytes))
            return QByteArray();
        AnswerRecord record {};
        const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
        if (length != kAnswerRecordSize || !ReadAnswerRecord(bytes + 4, kAnswerRecordSize, record))
            return QByteArray();
        return QByteArray(record.Answer, static_cast<int>(strnlen(record.Answer, sizeof record.Answer)));
    }

private:
    int m_fd = -1;
    bool m_asked = false;
};

// Shows each refusal in a real modal box and dismisses it with Enter typed inside the box, as an
// operator would; only the first few calls open a box, so a loop of boxes still ends.
class CEnterDismissedBoxes : public CMessageNotifier {
public:
    QStringList messages;
    void ShowMessage(QWidget* parent, const QString& text) override
    {
        messages << text;
        if (messages.size() > 3)
            return;
        QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kAppName), text, QMessageBox::Ok, parent);
        QTimer::singleShot(0, &box, [&box] { QTest::keyClick(&box, Qt::Key_Return); });
        box.exec();
    }
    bool Confirm(QWidget*, const QString&) override { return false; }
};

// The alarms the control panel starts, recorded instead of sounding.
QStringList g_alarms;
void RecordMachineAlarm(int seconds)
{
    g_alarms << QStringLiteral("machine %1").arg(seconds);
}
void RecordMusicAlarm(const std::string& path)
{
    g_alarms << QStringLiteral("music ") + QString::fromStdString(path).section(u'/', -1);
}
const AlarmOps kRecordedAlarms = {&RecordMachineAlarm, &RecordMusicAlarm};

} // namespace

class AnswerEntryTest : public QObject {
    Q_OBJECT

    CConsoleFixture m_console;
    CTestStation& m_station = m_console.Station();
    CCurrentChangedCounter& m_counter = m_console.Counter();
    CLogLines& m_log = m_console.Log();

    CWaitListDlg* WaitList() const { return WaitListPanel(); }
    CControlPanelDlg* Control() const { return ControlPanel(); }
    QLineEdit* AnswerEdit() const { return Control()->Control<QLineEdit>(CControlPanelDlg::kAnswerTextId); }
    QWidget* SendButton() const { return Control()->Control(CControlPanelDlg::kSendId); }
    QAbstractButton* Option(int n) const
    {
        return Control()->Control<QAbstractButton>(CControlPanelDlg::kFirstOptionId + n - 1);
    }
    QString Requirement() const
    {
        return UnscrambleCaption(Control()->Control<QLabel>(CControlPanelDlg::kRequirementId)->text());
    }
    QString Title() const { return UnscrambleCaption(m_station.App()->MainFrame()->windowTitle()); }
    static QuestionRecord Current() { return CConsoleFixture::CurrentRecord(); }
    static void Drain() { CTestStation::Drain(); }
    static void PressAnswerKey(Qt::Key key) { CConsoleFixture::PressAnswerKey(key); }
    static QString RowText(int row) { return CConsoleFixture::RowText(row); }
    static void PickRow(int row) { CConsoleFixture::PickRow(row); }
    bool ServerRuns() const { return m_station.App()->ServerRun().IsRunning(); }
    int AnsweredCount() const { return Desk()->AnsweredCount(); }

private slots:
    void initTestCase() { QVERIFY(m_console.InstallHooks()); }
    void cleanupTestCase() { m_console.RemoveHooks(); }

    // The whole console with the server started through its button on a free loopback port.
    void init() { QVERIFY(m_console.Open()); }
    void cleanup() { QVERIFY(m_console.Close()); }

    void optionQuestionByKeysAndClicks()
    {
        CAsker asker(m_station.Port(), Request(0x11223344, "abc", RequestType::Option));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
        QCOMPARE(RowText(0), QString::fromUtf8("(0秒)<127.0.0.1>"));
        QCOMPARE(WaitList()->SelectedRow(), 0);
        Drain();
        QCOMPARE(m_counter.changes, 1); // each of the three panels is told once
        const QuestionRecord question = Current();
        QCOMPARE(m_log.Count(QString::fromUtf8("新的连接:127.0.0.1,id:%1,请求类型:选项,数据长度:%2")
                                 .arg(question.Socket)
                                 .arg(kPayload.size())),
            1);
        QTRY_COMPARE(RowText(0), QString::fromUtf8("(1秒)<127.0.0.1>"));

        QCOMPARE(Requirement(), QString::fromUtf8("答案要求:选项"));
        QVERIFY(SendButton()->isEnabled() && !AnswerEdit()->isEnabled() && Option(1)->isEnabled());
        PressAnswerKey(Qt::Key_3);
        QTRY_VERIFY(Option(3)->isChecked());
        QCOMPARE(AnswerEdit()->text(), QStringLiteral("3"));
        PressAnswerKey(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 0, kWaitMs);

        const ClientAnswer& answer = asker.Answer();
        QCOMPARE(int(answer.status), int(ClientStatus::Ok)); // a 296-byte frame
        QCOMPARE(answer.record.Id, 0x11223344u);
        const char tag[32] = "abc";
        QCOMPARE(QByteArray(answer.record.Tag, 32), QByteArray(tag, 32));
        QCOMPARE(QByteArray(answer.record.Answer), QByteArray("OK:3"));
        QCOMPARE(Title(), QString::fromUtf8("Kexo答题器 v24.0  (已答题:1)"));
        QTRY_COMPARE(Requirement(), QString::fromUtf8("答案要求")); // on the notice of the change
        QVERIFY(!SendButton()->isEnabled() && !Option(1)->isEnabled());

        // A click chooses, a second click on the same button sends.
        CAsker second(m_station.Port(), Request(2, "", RequestType::Option));
        QTRY_VERIFY_WITH_TIMEOUT(Option(5)->isEnabled(), kWaitMs);
        QTest::mouseClick(Option(5), Qt::LeftButton);
        QCOMPARE(AnswerEdit()->text(), QStringLiteral("5"));
        QCOMPARE(WaitList()->QuestionCount(), 1);
        QTest::mouseClick(Option(5), Qt::LeftButton);
        QCOMPARE(QByteArray(second.Answer().record.Answer), QByteArray("OK:5"));
        QCOMPARE(Title(), QString::fromUtf8("Kexo答题器 v24.0  (已答题:2)"));
    }

    void otherQuestionTypedInChinese()
    {
        CAsker asker(m_station.Port(), Request(7, "t", RequestType::Other));
        QTRY_VERIFY_WITH_TIMEOUT(AnswerEdit()->isEnabled(), kWaitMs);
        QCOMPARE(Requirement(), QString::fromUtf8("答案要求:其它"));
        QCOMPARE(m_station.App()->MainFrame()->focusWidget(), AnswerEdit());
        const QString text = QString::fromUtf8("中文答案 abc");
        TypeText(AnswerEdit(), text);
        QCOMPARE(AnswerEdit()->text(), text);
        QTest::keyClick(AnswerEdit(), Qt::Key_Return);
        QCOMPARE(AnswerEdit()->text(), QString());
        const ClientAnswer& answer = asker.Answer();
        QCOMPARE(int(answer.status), int(ClientStatus::Ok));
        const std::string sent(answer.record.Answer);
        QCOMPARE(QByteArray::fromStdString(sent), QByteArray::fromStdString("OK:" + Utf8ToGbk(text.toStdString())));
        QCOMPARE(QString::fromStdString(GbkToUtf8(sent.substr(3))), text);
        QVERIFY(m_station.Messages().isEmpty());
    }

    void refusedAnswersSendNothing_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("accepted");
        QTest::newRow("empty") << 0 << QString() << QString::fromUtf8("发送答案不能是空") << QStringLiteral("5,6");
        QTest::newRow("one point of two") << 3 << QStringLiteral("10,20") << QString::fromUtf8("只有一个坐标,不能发送")
                                          << QStringLiteral("10,20|30,40");
        QTest::newRow("too long") << 2 << QString(253, u'a') << QString::fromUtf8("答案太长,不能发送")
                                  << QString::fromUtf8("短");
        QTest::newRow("too long in GBK") << 2 << QString::fromUtf8("长").repeated(127)
                                         << QString::fromUtf8("答案太长,不能发送") << QStringLiteral("ok");
    }
    void refusedAnswersSendNothing()
    {
        QFETCH(int, type);
        QFETCH(QString, refused);
        QFETCH(QString, message);
        QFETCH(QString, accepted);
        CRawClient client(m_station.Port(), 1, static_cast<RequestType>(type));
        QVERIFY(client.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(SendButton()->isEnabled(), kWaitMs);

        AnswerEdit()->setText(refused);
        QTest::mouseClick(SendButton(), Qt::LeftButton);
        QCOMPARE(m_station.Messages(), QStringList {message});
        QCOMPARE(AnswerEdit()->text(), refused);
        QVERIFY(SendButton()->isEnabled());
        QCOMPARE(WaitList()->QuestionCount(), 1);
        QCOMPARE(m_log.Count(QString::fromUtf8("发送答案:")), 0);

        // The first answer the client gets is the accepted one.
        AnswerEdit()->setText(accepted);
        QTest::mouseClick(SendButton(), Qt::LeftButton);
        QCOMPARE(client.ReceiveAnswer(), QByteArray::fromStdString("OK:" + Utf8ToGbk(accepted.toStdString())));
        QCOMPARE(m_station.Messages().size(), 1);
    }

    // A change of the current question resets the answer group: the edit is emptied (text meant for
    // one question never goes to another) and the option buttons follow the new question's type.
    void changeOfQuestionResetsTheAnswerGroup()
    {
        CRawClient option(m_station.Port(), 1, RequestType::Option);
        QVERIFY(option.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(Option(1)->isEnabled(), kWaitMs);
        CRawClient other(m_station.Port(), 2, RequestType::Other);
        QVERIFY(other.Asked());
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 2, kWaitMs);
        PressAnswerKey(Qt::Key_3);
        QTRY_COMPARE(AnswerEdit()->text(), QStringLiteral("3"));

        PickRow(1); // the operator picks the typed question
        Drain();
        QCOMPARE(Current().Id, 2u);
        QCOMPARE(AnswerEdit()->text(), QString());
        QVERIFY(AnswerEdit()->isEnabled());
        for (int n = 1; n <= 6; ++n)
            QVERIFY2(!Option(n)->isEnabled(), qPrintable(QString::number(n)));
        QTest::mouseClick(Option(4), Qt::LeftButton); // a disabled button takes no click
        QCOMPARE(AnswerEdit()->text(), QString());

        TypeText(AnswerEdit(), QStringLiteral("x"));
        QTest::keyClick(AnswerEdit(), Qt::Key_Return);
        QCOMPARE(other.ReceiveAnswer(), QByteArray("OK:x"));
        QTRY_COMPARE(Current().Id, 1u);
        QCOMPARE(AnswerEdit()->text(), QString());
        QTRY_VERIFY(Option(1)->isEnabled() && !AnswerEdit()->isEnabled()); // on the notice of the change
    }

    // The answer keys answer option questions only: for any other type, Enter pressed outside the
    // answer edit sends nothing and a digit key chooses nothing.
    void answerKeysOnlyForOptions_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("coordinate") << int(RequestType::Coordinate);
        QTest::newRow("other") << int(RequestType::Other);
        QTest::newRow("double coordinate") << int(RequestType::DoubleCoordinate);
        QTest::newRow("type outside 0 to 3") << 7;
    }
    void answerKeysOnlyForOptions()
    {
        QFETCH(int, type);
        CRawClient client(m_station.Port(), 1, static_cast<RequestType>(type));
        QVERIFY(client.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(SendButton()->isEnabled(), kWaitMs);
        AnswerEdit()->setText("5,6|7,8");
        PressAnswerKey(Qt::Key_Return);
        PressAnswerKey(Qt::Key_3);
        Drain();
        QCOMPARE(AnswerEdit()->text(), QStringLiteral("5,6|7,8"));
        QVERIFY(!Option(3)->isChecked());
        QCOMPARE(WaitList()->QuestionCount(), 1);
        QCOMPARE(m_log.Count(QString::fromUtf8("发送答案:")), 0);
        QVERIFY(m_station.Messages().isEmpty());
    }

    // A question that joins the list starts the alarms switched on in the control panel, as the
    // view wired the two panels: the machine alarm with the seconds field's value, the music alarm
    // with the sound file; a second question starts them again.
    void questionStartsTheSwitchedOnAlarms_data()
    {
        QTest::addColumn<bool>("machine");
        QTest::addColumn<bool>("music");
        QTest::addColumn<QStringList>("started");
        QTest::newRow("both") << true << true << QStringList {"machine 2", "music alarm.mp3"};
        QTest::newRow("machine") << true << false << QStringList {"machine 2"};
        QTest::newRow("music") << false << true << QStringList {"music alarm.mp3"};
        QTest::newRow("none") << false << false << QStringList {};
    }
    void questionStartsTheSwitchedOnAlarms()
    {
        QFETCH(bool, machine);
        QFETCH(bool, music);
        QFETCH(QStringList, started);
        g_alarms.clear();
        // The alarms are handed to the station when it opens: a station of its own for this case.
        QVERIFY(m_console.Close());
        m_station.Setup().alarms = &kRecordedAlarms;
        const bool opened = m_console.Open();
        m_station.Setup().alarms = nullptr;
        QVERIFY(opened);
        Control()->Control<QAbstractButton>(CControlPanelDlg::kMachineAlarmId)->setChecked(machine);
        Control()->Control<QAbstractButton>(CControlPanelDlg::kMusicAlarmId)->setChecked(music);
        Control()->Control<QLineEdit>(CControlPanelDlg::kAlarmSecondsId)->setText(QStringLiteral("2"));

        CRawClient first(m_station.Port(), 1, RequestType::Option);
        QVERIFY(first.Asked());
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
        const QStringList afterFirst = g_alarms;
        CRawClient second(m_station.Port(), 2, RequestType::Option);
        QVERIFY(second.Asked());
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 2, kWaitMs);
        QCOMPARE(afterFirst, started);
        QCOMPARE(g_alarms, started + started);
    }

    // Enter that dismisses the refusal box is typed into the box, not an answer key: it must not
    // submit the empty answer again and open the next box.
    void enterInTheRefusalBoxIsNoAnswerKey()
    {
        CRawClient client(m_station.Port(), 1, RequestType::Option);
        QVERIFY(client.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(Option(1)->isEnabled(), kWaitMs);
        CEnterDismissedBoxes boxes;
        SetMessageNotifier(&boxes);
        PressAnswerKey(Qt::Key_Return);
        Drain();
        Drain();
        QVERIFY(m_station.InstallHooks()); // the recording notifier again
        QCOMPARE(boxes.messages, QStringList {QString::fromUtf8("发送答案不能是空")});
        QCOMPARE(WaitList()->QuestionCount(), 1);
    }

    // Enter on the focused Send button sends, once: the button takes the key, so an option question
    // does not also get it as an answer key (which would find the edit emptied and refuse).
    void enterOnTheFocusedSendButton_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("other") << int(RequestType::Other) << QByteArray("abc");
        QTest::newRow("option") << int(RequestType::Option) << QByteArray("3");
    }
    void enterOnTheFocusedSendButton()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, answer);
        CRawClient client(m_station.Port(), 1, static_cast<RequestType>(type));
        QVERIFY(client.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(SendButton()->isEnabled(), kWaitMs);
        AnswerEdit()->setText(answer);
        SendButton()->setFocus();
        QTest::keyClick(SendButton(), Qt::Key_Return);
        QCOMPARE(client.ReceiveAnswer(), "OK:" + answer);
        Drain();
        QVERIFY(m_station.Messages().isEmpty());
        QCOMPARE(AnsweredCount(), 1);
    }

    // A type outside 0 to 3 is listed under a stand-in name; only Send is enabled, on an empty edit.
    void typeWithoutAName()
    {
        CRawClient client(m_station.Port(), 1, static_cast<RequestType>(7));
        QVERIFY(client.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(SendButton()->isEnabled(), kWaitMs);
        QCOMPARE(Requirement(), QString::fromUtf8("答案要求:类型7"));
        QVERIFY(!AnswerEdit()->isEnabled() && !Option(1)->isEnabled());
        QCOMPARE(m_log.Count(QString::fromUtf8("新的连接:127.0.0.1,id:%1,请求类型:类型7,").arg(Current().Socket)), 1);
        QTest::mouseClick(SendButton(), Qt::LeftButton);
        QCOMPARE(m_station.Messages(), QStringList {QString::fromUtf8("发送答案不能是空")});
    }

    void clientLeavesWhileWaiting()
    {
        CRawClient leaving(m_station.Port(), 1, RequestType::Other);
        QVERIFY(leaving.Asked());
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
        CAsker staying(m_station.Port(), Request(2, "", RequestType::Option));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 2, kWaitMs);
        PickRow(1); // the operator picks the second
        Drain();
        const std::int32_t stayingSocket = Current().Socket;
        QCOMPARE(Current().Id, 2u);
        m_counter.changes = 0;

        leaving.Close();
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
        QCOMPARE(m_log.Count(QString::fromUtf8("客户:127.0.0.1断开")), 1);
        QCOMPARE(Current().Socket, stayingSocket);
        QCOMPARE(Current().Id, 2u);
        Drain();
        QCOMPARE(m_counter.changes, 0); // the current question did not change

        PressAnswerKey(Qt::Key_2);
        PressAnswerKey(Qt::Key_Return);
        QTRY_COMPARE(WaitList()->QuestionCount(), 0);
        QCOMPARE(QByteArray(staying.Answer().record.Answer), QByteArray("OK:2"));
    }

    // The client of the current question leaves and the reader has closed its connection, but
    // the console has not heard of it yet; a new client meanwhile got a connection (most likely
    // under the same descriptor number). The answer must fail, not reach the new client.
    void staleQuestionIsNotAnsweredOnAReusedSocket()
    {
        CRawClient first(m_station.Port(), 1, RequestType::Other);
        QVERIFY(first.Asked());
        QTRY_VERIFY_WITH_TIMEOUT(AnswerEdit()->isEnabled(), kWaitMs);
        const std::int32_t socketA = Current().Socket;
        AnswerEdit()->setText("for the first");

        first.Close();
        QVERIFY(m_log.WaitFor(QStringLiteral("socket lost id = %1").arg(socketA), 1, kWaitMs));
        CRawClient second(m_station.Port(), 2, RequestType::Other);
        QVERIFY(second.Asked());
        QVERIFY(m_log.WaitFor(QStringLiteral("recv data socket = "), 2, kWaitMs));
        QCOMPARE(Current().Socket, socketA); // still listed and current

        AnswerGroup()->Submit();
        QCOMPARE(m_log.Count(QStringLiteral("TCPWrite is failed. Error code = ")), 1);
        QCOMPARE(AnsweredCount(), 0);

        // The first question leaves uncounted; the second is listed and gets only its own answer.
        QTRY_COMPARE_WITH_TIMEOUT(Current().Id, 2u, kWaitMs);
        QCOMPARE(WaitList()->QuestionCount(), 1);
        const bool reused = Current().Socket == socketA;
        QTRY_VERIFY(AnswerEdit()->isEnabled());
        AnswerEdit()->setText("for the second");
        AnswerGroup()->Submit();
        QCOMPARE(second.ReceiveAnswer(), QByteArray("OK:for the second"));
        QCOMPARE(Title(), QString::fromUtf8("Kexo答题器 v24.0  (已答题:1)"));
        qInfo("descriptor number reused by the second client: %s", reused ? "yes" : "no");
    }

    void tenClientsAnsweredInTurn()
    {
        constexpr int kClients = 10;
        std::vector<std::unique_ptr<CAsker>> askers;
        for (int i = 0; i < kClients; ++i)
            askers.push_back(std::make_unique<CAsker>(m_station.Port(), Request(1000 + i, "ten", RequestType::Other)));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), kClients, kWaitMs);
        for (int left = kClients; left > 0; --left) {
            QTRY_VERIFY(AnswerEdit()->isEnabled() && CConsoleFixture::Current());
            QTest::keyClicks(AnswerEdit(), QString::number(Current().Id));
            QTest::keyClick(AnswerEdit(), Qt::Key_Return);
            QTRY_COMPARE(WaitList()->QuestionCount(), left - 1);
        }
        for (int i = 0; i < kClients; ++i) {
            const ClientAnswer& answer = askers[static_cast<std::size_t>(i)]->Answer();
            QCOMPARE(int(answer.status), int(ClientStatus::Ok));
            QCOMPARE(answer.record.Id, std::uint32_t(1000 + i));
            QCOMPARE(QByteArray(answer.record.Answer), "OK:" + QByteArray::number(1000 + i));
        }
        QCOMPARE(Title(), QString::fromUtf8("Kexo答题器 v24.0  (已答题:10)"));
    }

    void stopWithQuestionsListed()
    {
        CRawClient a(m_station.Port(), 1, RequestType::Coordinate);
        CRawClient b(m_station.Port(), 2, RequestType::DoubleCoordinate);
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 2, kWaitMs);
        QTest::mouseClick(Control()->Control(CControlPanelDlg::kStartStopId), Qt::LeftButton);
        QVERIFY(!ServerRuns());
        QCOMPARE(WaitList()->QuestionCount(), 0);
        QCOMPARE(WaitList()->ListBox()->model()->rowCount(), 0);
        QVERIFY(!SendButton()->isEnabled());
        Drain(); // the records still attached come back and are released
        QCOMPARE(a.ReceiveAnswer(), QByteArray()); // closed without an answer
    }

    // A stop empties the list but leaves the current question on show: the picture and the answer
    // kind stay until the current question changes, also once the records of the connections the
    // stop closed have come back.
    void stopKeepsTheQuestionShown()
    {
        CRawClient client(m_station.Port(), PictureRequest(5, RequestType::Coordinate, 40, 30));
        QVERIFY(client.Asked());
        QTRY_COMPARE_WITH_TIMEOUT(ImagePanel()->FrameCount(), 1, kWaitMs);
        QCOMPARE(Requirement(), QString::fromUtf8("答案要求:坐标"));
        m_counter.changes = 0;

        QTest::mouseClick(Control()->Control(CControlPanelDlg::kStartStopId), Qt::LeftButton);
        QVERIFY(!ServerRuns());
        Drain();
        QCOMPARE(WaitList()->QuestionCount(), 0);
        QCOMPARE(m_counter.changes, 0);
        QCOMPARE(Requirement(), QString::fromUtf8("答案要求:坐标"));
        QCOMPARE(ImagePanel()->FrameCount(), 1);
        QVERIFY(!ImagePanel()->Frame(0).isNull());
        QVERIFY(!SendButton()->isEnabled());
    }
};

QTEST_MAIN(AnswerEntryTest)
#include "AnswerEntryTest.moc"
