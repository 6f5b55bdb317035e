// The answer keys, the skip key and the reject key with real clients on 127.0.0.1 through the whole station: a key
// acts on the question on screen when it is pressed, never on one already answered and never after
// the questions queued behind it; a burst is listed in full meanwhile.
#include "console/ControlPanelDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/Kx_faq_serverApp.h"
#include "queue/QuestionQueue.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestType.h"
#include "tests/support/ClientCrowd.h"
#include "tests/support/ConsoleFixture.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QListView>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <memory>
#include <vector>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen
constexpr int kBurstWaitMs = 120000; // bound of the wait for a whole burst, sanitizers included
constexpr int kBurst = 2000; // the station's capacity of connections
constexpr int kQueuedBeforeTheKey = 400; // questions the receive thread has queued when the key comes

std::shared_ptr<const std::vector<std::uint8_t>> Payload()
{
    return std::make_shared<const std::vector<std::uint8_t>>(16, 0x5A); // no picture
}

constexpr std::uint32_t kOption = static_cast<std::uint32_t>(RequestType::Option);
constexpr std::uint32_t kOther = static_cast<std::uint32_t>(RequestType::Other);

} // namespace

class AnswerKeysTest : public QObject, private CConsoleFixture {
    Q_OBJECT

    static CWaitListDlg* WaitList() { return WaitListPanel(); }
    static QuestionRecord CurrentQuestion() { return CurrentRecord(); }
    static QuestionRecord Listed(int row) { return WaitList()->QuestionAt(row)->record; }
    static void PressKey(Qt::Key key) { PressAnswerKey(key); }
    static Qt::Key Digit(int n) { return static_cast<Qt::Key>(Qt::Key_0 + n); }

    // Puts the first crowd's question on screen and the second's behind it; false when either does
    // not arrive in time.
    static bool AskOneAfterTheOther(CClientCrowd& first, CClientCrowd& second)
    {
        first.Ask(1);
        if (!QTest::qWaitFor([] { return Current() != nullptr; }, kWaitMs))
            return false;
        second.Ask(1);
        if (!QTest::qWaitFor([] { return WaitList()->QuestionCount() == 2; }, kWaitMs))
            return false;
        CTestStation::Drain();
        return true;
    }

private slots:
    void initTestCase() { QVERIFY(InstallHooks()); }
    void cleanupTestCase() { RemoveHooks(); }
    void init() { QVERIFY(Open()); }
    void cleanup() { QVERIFY(Close()); }

    // Digit + Enter pairs typed faster than the station turns its event loop (as a keyboard's
    // repeat or a quick operator does) answer the listed questions one after the other, each client
    // getting the digit meant for it; none is lost on the question just answered.
    void quickPairsAnswerTheNextQuestionsInTurn_data()
    {
        QTest::addColumn<bool>("backToBack");
        QTest::newRow("pairs back to back") << true;
        QTest::newRow("the event loop turns between pairs") << false;
    }
    void quickPairsAnswerTheNextQuestionsInTurn()
    {
        QFETCH(bool, backToBack);
        constexpr int kPairs = 12;
        CClientCrowd crowd(Station().Port(), kOption, Payload());
        crowd.Ask(kPairs);
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), kPairs, kWaitMs);
        QTRY_VERIFY(Option(1)->isEnabled());
        QList<std::uint32_t> inTurn;
        for (int row = 0; row < kPairs; ++row)
            inTurn << Listed(row).Id;

        for (int i = 0; i < kPairs; ++i) {
            PressKey(Digit(i % 6 + 1));
            PressKey(Qt::Key_Return);
            if (!backToBack)
                QCoreApplication::processEvents();
        }
        QTRY_COMPARE_WITH_TIMEOUT(crowd.Answered() + crowd.Ended(), kPairs, kWaitMs);
        for (int i = 0; i < kPairs; ++i) {
            const CClientCrowd::Request asked = crowd.RequestOf(inTurn[i]);
            QCOMPARE(QByteArray::fromStdString(asked.answer), "OK:" + QByteArray::number(i % 6 + 1));
        }
        QCOMPARE(WaitList()->QuestionCount(), 0);
        QCOMPARE(Desk()->AnsweredCount(), kPairs);
        QVERIFY(Station().Messages().isEmpty()); // no refusal of an emptied answer
    }

    // A question is on screen while a burst of questions arrives: the key pressed with hundreds of
    // them still queued answers that question at once, ahead of the queue. The burst is then listed
    // in full, in the order the questions arrived, every row right, and no client is reset.
    void keyDuringABurstAnswersTheQuestionOnScreen()
    {
        CClientCrowd first(Station().Port(), kOption, Payload());
        first.Ask(1);
        QTRY_VERIFY_WITH_TIMEOUT(Option(1)->isEnabled(), kWaitMs);
        CTestStation::Drain();
        QCOMPARE(CurrentQuestion().Id, 1u);
        Log().Take();

        CClientCrowd burst(Station().Port(), kOption, Payload());
        burst.Ask(kBurst - 1);
        // Waits without delivering anything: the questions the receive thread passes on stay queued.
        QVERIFY(Log().WaitFor(QStringLiteral("recv data socket = "), kQueuedBeforeTheKey, kBurstWaitMs));
        PressKey(Qt::Key_4);
        PressKey(Qt::Key_Return);
        QVERIFY(first.WaitAnswered(1, kWaitMs));
        QCOMPARE(first.RequestOf(1).answer, std::string("OK:4"));
        QCOMPARE(WaitList()->QuestionCount(), 0); // not one of the burst was taken in before the key
        QCOMPARE(burst.Answered(), 0);

        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), kBurst - 1, kBurstWaitMs);
        CTestStation::Drain();
        QCOMPARE(burst.Ended(), 0);
        QStringList arrived;
        for (const QString& line : Log().Matching(QStringLiteral("recv data socket = ")))
            arrived << line.section(u' ', -1);
        QCOMPARE(arrived.size(), kBurst - 1);
        const QRegularExpression row(QString::fromUtf8("^\\((\\d+)秒\\)<127\\.0\\.0\\.1>$"));
        QSet<std::uint32_t> ids;
        for (int i = 0; i < kBurst - 1; ++i) {
            const QuestionRecord listed = Listed(i);
            QCOMPARE(QString::number(listed.Socket), arrived[i]);
            const QRegularExpressionMatch match = row.match(RowText(i));
            QVERIFY2(match.hasMatch(), qPrintable(RowText(i)));
            QCOMPARE(match.captured(1).toUInt(), Station().App()->Queue().At(i).waitSeconds);
            ids.insert(listed.Id);
        }
        QCOMPARE(ids.size(), kBurst - 1);
        QCOMPARE(CurrentQuestion().Socket, Listed(0).Socket);
        QVERIFY(Station().Messages().isEmpty());

        burst.LeaveAll();
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 0, kBurstWaitMs);
    }

    // The skip key (F2) moves the question on screen to the end of the list and shows the next one;
    // the skipped question is answered when its turn comes. While the operator types in the answer
    // edit the key is not taken: the text stays and so does the question.
    void skipKey_data()
    {
        QTest::addColumn<std::uint32_t>("firstType");
        QTest::addColumn<bool>("inTheAnswerEdit");
        QTest::newRow("option question") << kOption << false;
        QTest::newRow("typed question, focus on the list") << kOther << false;
        QTest::newRow("typed question, typing in the answer edit") << kOther << true;
    }
    void skipKey()
    {
        QFETCH(std::uint32_t, firstType);
        QFETCH(bool, inTheAnswerEdit);
        CClientCrowd first(Station().Port(), firstType, Payload());
        CClientCrowd second(Station().Port(), kOption, Payload());
        QVERIFY(AskOneAfterTheOther(first, second));
        const std::int32_t firstSocket = CurrentQuestion().Socket;
        const std::int32_t secondSocket = Listed(1).Socket;
        Counter().changes = 0;

        QWidget* target = WaitList()->ListBox();
        if (inTheAnswerEdit) {
            target = AnswerEdit();
            QTest::keyClicks(target, QStringLiteral("ab"));
        }
        QTest::keyClick(target, Qt::Key_F2);
        CTestStation::Drain();

        if (inTheAnswerEdit) {
            QCOMPARE(CurrentQuestion().Socket, firstSocket);
            QCOMPARE(AnswerEdit()->text(), QStringLiteral("ab"));
            QCOMPARE(Listed(1).Socket, secondSocket);
            QCOMPARE(Counter().changes, 0);
            return;
        }
        QCOMPARE(CurrentQuestion().Socket, secondSocket);
        QCOMPARE(Listed(1).Socket, firstSocket);
        QCOMPARE(Counter().changes, 1); // each of the three panels told once
        QVERIFY(Option(1)->isEnabled());

        PressKey(Qt::Key_2);
        PressKey(Qt::Key_Return);
        QVERIFY(second.WaitAnswered(1, kWaitMs));
        QCOMPARE(second.RequestOf(1).answer, std::string("OK:2"));
        QCOMPARE(CurrentQuestion().Socket, firstSocket);
        CTestStation::Drain();
        AnswerEdit()->setText(QStringLiteral("5"));
        AnswerGroup()->Submit();
        QVERIFY(first.WaitAnswered(1, kWaitMs));
        QCOMPARE(first.RequestOf(1).answer, std::string("OK:5"));
    }

    // The reject key (F4) asks first; said yes, it ends the connection of the question on screen
    // without an answer (the client sees its connection end), takes the question out of the list,
    // logs it and counts it apart from answers. Said no, or typed in the answer edit, nothing
    // changes.
    void rejectKey_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("inTheAnswerEdit");
        QTest::newRow("confirmed") << true << false;
        QTest::newRow("declined") << false << false;
        QTest::newRow("typing in the answer edit") << true << true;
    }
    void rejectKey()
    {
        QFETCH(bool, confirm);
        QFETCH(bool, inTheAnswerEdit);
        CClientCrowd first(Station().Port(), kOther, Payload());
        CClientCrowd second(Station().Port(), kOption, Payload());
        QVERIFY(AskOneAfterTheOther(first, second));
        const std::int32_t firstSocket = CurrentQuestion().Socket;
        Log().Take();
        Station().Notifier().confirm = confirm;

        QWidget* target = WaitList()->ListBox();
        if (inTheAnswerEdit) {
            target = AnswerEdit();
            QTest::keyClicks(target, QStringLiteral("ab"));
        }
        QTest::keyClick(target, Qt::Key_F4);
        CTestStation::Drain();

        QCOMPARE(Station().Notifier().questions.size(), inTheAnswerEdit ? 0 : 1);
        if (!confirm || inTheAnswerEdit) {
            QCOMPARE(WaitList()->QuestionCount(), 2);
            QCOMPARE(CurrentQuestion().Socket, firstSocket);
            QCOMPARE(Desk()->RejectedCount(), 0);
            QCOMPARE(first.Open(), 1);
            QCOMPARE(Log().Count(QString::fromUtf8("拒答:")), 0);
            return;
        }
        QVERIFY(first.WaitClosed(kWaitMs));
        QCOMPARE(first.Ended(), 1);
        QCOMPARE(first.Answered(), 0);
        QCOMPARE(Desk()->RejectedCount(), 1);
        QCOMPARE(Desk()->AnsweredCount(), 0);
        QCOMPARE(Log().Matching(QString::fromUtf8("拒答:")),
            QStringList {QString::fromUtf8("拒答:127.0.0.1,id:%1(已拒答:1)").arg(firstSocket)});
        // The next question is on screen and still answerable; its client was not touched.
        QCOMPARE(WaitList()->QuestionCount(), 1);
        QVERIFY(CurrentQuestion().Socket != firstSocket);
        QCOMPARE(second.Open(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(Option(1)->isEnabled(), kWaitMs);
        PressKey(Qt::Key_3);
        PressKey(Qt::Key_Return);
        QVERIFY(second.WaitAnswered(1, kWaitMs));
        QCOMPARE(second.RequestOf(1).answer, std::string("OK:3"));
        QCOMPARE(Station().Messages(), QStringList {});
    }

    // A question whose client has left, while its loss still waits to be taken in, is rejected: a
    // newer client that got the same socket number keeps its connection and gets its answer.
    void rejectNeverTouchesANewerClientOnTheSameSocket()
    {
        CClientCrowd leaving(Station().Port(), kOption, Payload());
        // Made now, so that the descriptors of its own thread are taken before the reuse is looked for.
        CClientCrowd newer(Station().Port(), kOption, Payload());
        leaving.Ask(1);
        QTRY_VERIFY_WITH_TIMEOUT(Current() != nullptr, kWaitMs);
        const std::int32_t socket = CurrentQuestion().Socket;
        CTestStation::Drain();
        Log().Take();

        // Waits without delivering anything: the loss and the new question stay queued for the list.
        leaving.LeaveAll();
        QVERIFY(Log().WaitFor(QStringLiteral("socket lost id = %1").arg(socket), 1, kWaitMs));
        newer.Ask(1);
        QVERIFY(Log().WaitFor(QStringLiteral("recv data socket = "), 1, kWaitMs));
        QCOMPARE(Log().Matching(QStringLiteral("recv data socket = ")),
            QStringList {QStringLiteral("recv data socket = %1").arg(socket)}); // the number was reused
        QCOMPARE(WaitList()->QuestionCount(), 1);

        Station().Notifier().confirm = true;
        QTest::keyClick(WaitList()->ListBox(), Qt::Key_F4);
        QCOMPARE(Station().Notifier().questions.size(), 1);
        QCOMPARE(Desk()->RejectedCount(), 0);

        // The loss takes the rejected question away, and the newer client's question is on screen.
        QTRY_COMPARE_WITH_TIMEOUT(Log().Count(QString::fromUtf8("新的连接:")), 1, kWaitMs);
        CTestStation::Drain();
        QCOMPARE(WaitList()->QuestionCount(), 1);
        QVERIFY(Option(1)->isEnabled());
        QCOMPARE(CurrentQuestion().Socket, socket);
        QCOMPARE(newer.Open(), 1);
        PressKey(Qt::Key_5);
        PressKey(Qt::Key_Return);
        QVERIFY(newer.WaitAnswered(1, kWaitMs));
        QCOMPARE(newer.RequestOf(1).answer, std::string("OK:5"));
    }
};

QTEST_MAIN(AnswerKeysTest)
#include "AnswerKeysTest.moc"
