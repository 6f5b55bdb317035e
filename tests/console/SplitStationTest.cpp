// The whole console splitting to a target station on 127.0.0.1: the splitting group set through its
// controls, the overflow answered by the target, the count of questions out with the target beside
// the waiting list's heading, and a question the target fails coming back into the list.
#include "console/ControlPanelDlg.h"
#include "tests/support/StationPanels.h"
#include "relay/LogLine.h"
#include "console/Kx_faq_serverApp.h"
#include "relay/ServerRun.h"
#include "relay/ui/ScrambleCaption.h"
#include "tests/support/AnswerServer.h"
#include "tests/support/Asker.h"
#include "tests/support/TestStation.h"
#include "tools/FaqClient.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QtTest>
#include <cstdlib>
#include <mutex>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen

std::mutex g_linesMutex;
QStringList g_lines; // guarded by g_linesMutex

void CollectLine(void*, char* line)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines << QString::fromUtf8(line).chopped(2); // without CR LF
    std::free(line);
}

int CountLines(const QString& prefix)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    int n = 0;
    for (const QString& line : g_lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

std::vector<std::uint8_t> Request(std::uint32_t id, const char* tag)
{
    return BuildRequestFrame(id, tag, 2, std::vector<std::uint8_t>(16, 0x5A));
}

} // namespace

class SplitStationTest : public QObject {
    Q_OBJECT

    CTestStation m_station;

    static CWaitListDlg* WaitList() { return WaitListPanel(); }
    static QLineEdit* Edit(int id) { return ControlPanel()->Control<QLineEdit>(id); }
    static QString OutWithTarget()
    {
        QLabel* label = WaitList()->OutWithTargetLabel();
        return label->isVisible() ? UnscrambleCaption(label->text()) : QString();
    }
    // Splitting on, through the group's controls, to 127.0.0.1:port from `count` waiting questions.
    static void SplitTo(std::uint16_t port, int count)
    {
        auto* split = ControlPanel()->Control<QCheckBox>(CControlPanelDlg::kSplitEnabledId);
        if (!split->isChecked())
            split->click();
        Edit(CControlPanelDlg::kSplitThresholdId)->setText(QString::number(count));
        Edit(CControlPanelDlg::kSplitTargetId)->setText(QStringLiteral("127.0.0.1"));
        Edit(CControlPanelDlg::kSplitPortId)->setText(QString::number(port));
    }

private slots:
    void initTestCase() { QVERIFY(m_station.InstallHooks()); }
    void cleanupTestCase() { m_station.RemoveHooks(); }
    void init()
    {
        QVERIFY(m_station.Open());
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
        SetLogLineSink(&CollectLine, nullptr);
    }
    void cleanup()
    {
        QVERIFY(m_station.StopServer());
        SetLogLineSink(nullptr, nullptr);
        m_station.Close();
    }

    void overflowIsAnsweredByTheTarget()
    {
        CAnswerServer target(CAnswerServer::Behaviour::Hold, "OK:from the target");
        QVERIFY(target.Listening());
        SplitTo(target.Port(), 1);
        QVERIFY(m_station.StartServer());
        for (int id : {CControlPanelDlg::kSplitEnabledId, CControlPanelDlg::kSplitThresholdId,
                 CControlPanelDlg::kSplitTargetId, CControlPanelDlg::kSplitPortId})
            QVERIFY(!ControlPanel()->Control(id)->isEnabled()); // locked while the server runs

        CAsker first(m_station.Port(), Request(1, "first"));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);

        // At the threshold: the next question goes, and the list shows it is out with the target.
        CAsker second(m_station.Port(), Request(2, "second"));
        QVERIFY(target.WaitUntil([&] { return target.Requests().size() == 1; }));
        QTRY_COMPARE_WITH_TIMEOUT(OutWithTarget(), QString::fromUtf8("分流1"), kWaitMs);
        QCOMPARE(WaitList()->QuestionCount(), 1);
        QCOMPARE(WaitList()->ListBox()->model()->rowCount(), 1);
        target.ReleaseHeld();
        const ClientAnswer& answer = second.Answer(); // Id and Tag checked by the client library
        QCOMPARE(int(answer.status), int(ClientStatus::Ok));
        QCOMPARE(answer.record.Id, 2u);
        QCOMPARE(QByteArray(answer.record.Answer), QByteArray("OK:from the target"));
        QTRY_COMPARE_WITH_TIMEOUT(OutWithTarget(), QString(), kWaitMs);
        QCOMPARE(CountLines(QString::fromUtf8("分流:127.0.0.1,id:")), 1);

        // Answered here, the first question leaves: below the threshold, the next one stays.
        QCOMPARE(Desk()->Answer(Desk()->Current()->id, "OK:here"), QueueAnswer::Sent);
        QCOMPARE(QByteArray(first.Answer().record.Answer), QByteArray("OK:here"));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 0, kWaitMs);
        CAsker third(m_station.Port(), Request(3, "third"));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
        QCOMPARE(target.Requests().size(), std::size_t {1});

        // A target that closes without answering gives the question back to the list.
        target.SetBehaviour(CAnswerServer::Behaviour::Close);
        CAsker fourth(m_station.Port(), Request(4, "fourth"));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 2, kWaitMs);
        QCOMPARE(target.Requests().size(), std::size_t {2});
        QCOMPARE(CountLines(QString::fromUtf8("分流失败(分流机断开了连接):127.0.0.1,id:")), 1);
        QCOMPARE(WaitList()->ListBox()->model()->index(1, 0).data().toString().section(u'<', 1), QStringLiteral("127.0.0.1>"));
        QCOMPARE(m_station.App()->ServerRun().WaitingCount(), 2);

        // After a stop the group is editable again.
        QVERIFY(m_station.StopServer());
        for (int id : {CControlPanelDlg::kSplitEnabledId, CControlPanelDlg::kSplitThresholdId,
                 CControlPanelDlg::kSplitTargetId, CControlPanelDlg::kSplitPortId})
            QVERIFY(ControlPanel()->Control(id)->isEnabled());
    }
};

QTEST_MAIN(SplitStationTest)
#include "SplitStationTest.moc"
