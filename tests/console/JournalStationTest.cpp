// The station's answer journal with real clients on 127.0.0.1 and the real SQLite file in the
// station's data folder: every way a question leaves the station (answered, send failed, client
// gone, rejected, server stopped) leaves one row with its outcome, its times in order and the
// question's columns; a journal that cannot be opened costs one event-log line and no answer;
// JournalDays in cfg.ini; the statistics window on F3 and its button.
#include "console/ControlPanelDlg.h"
#include "console/ControlSettings.h"
#include "console/EventLogDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/Kx_faq_serverApp.h"
#include "console/MainFrame.h"
#include "console/QuestionIntake.h"
#include "relay/AnswerRoute.h"
#include "relay/ServerRun.h"
#include "console/StatisticsDlg.h"
#include "journal/Journal.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"
#include "relay/AnswerRecord.h"
#include "relay/RequestHeader.h"
#include "relay/RequestType.h"
#include "tests/support/ConsoleFixture.h"
#include "tests/support/JournalRows.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PictureRequest.h"
#include "tests/support/TempFolder.h"
#include "tools/FaqClient.h"

#include <QAbstractButton>
#include <QPlainTextEdit>
#include <QtTest>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kx;
using namespace kx::test;

namespace {

constexpr int kWaitMs = 10000; // bound of every wait for something that must happen
constexpr std::size_t kFrameHeader = 4 + kRequestHeaderSize;
const char* const kFailingPrefix = "答题记录journal.sqlite无法写入(";

// A picture question with a client text that is not ASCII, so the tag's way from GBK to UTF-8 shows.
std::vector<std::uint8_t> QuestionFrame(std::uint32_t clientId, RequestType type, std::size_t& payloadBytes)
{
    const std::vector<std::uint8_t> picture = PictureRequest(clientId, type, 32, 24);
    const std::span<const std::uint8_t> payload(picture.data() + kFrameHeader, picture.size() - kFrameHeader);
    payloadBytes = payload.size();
    return BuildRequestFrame(clientId, Utf8ToGbk("题目7"), static_cast<std::uint32_t>(type), payload);
}

// The station's run, except that no answer can be written.
class CFailingWrites : public CAnswerRoute {
public:
    explicit CFailingWrites(CAnswerRoute& run)
        : m_run(run)
    {
    }
    int SendAnswer(const kx::Question&, const AnswerRecord&) override { return 0; }
    int Reject(const kx::Question& question) override { return m_run.Reject(question); }
    void QuestionsLeft(int count) override { m_run.QuestionsLeft(count); }

private:
    CAnswerRoute& m_run;
};

// A client socket that is closed when the object goes, unless the test closed it first.
struct ClientSocket {
    int fd = -1;
    ~ClientSocket() { Close(); }
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

int EventLogCount(const QString& prefix)
{
    const CEventLogDlg* log = EventLogPanel();
    return log ? static_cast<int>(log->Edit()->toPlainText().split(u'\n').filter(prefix).size()) : 0;
}

std::string Where(std::uint32_t clientId)
{
    return " FROM questions WHERE client_id = " + std::to_string(clientId);
}

} // namespace

class JournalStationTest : public QObject, private CConsoleFixture {
    Q_OBJECT

    static CWaitListDlg* WaitList() { return WaitListPanel(); }
    std::string JournalPath() { return Station().App()->Journal()->Path(); }
    static QueueAnswer AnswerOnScreen(const std::string& answerGbk)
    {
        return Desk()->Answer(Desk()->Current()->id, answerGbk);
    }

private slots:
    void initTestCase() { QVERIFY(InstallHooks()); }
    void cleanupTestCase() { RemoveHooks(); }
    void cleanup()
    {
        Station().Setup().pictureBase.clear();
        Station().Notifier().confirm = false;
        QVERIFY(Close());
    }

    // Each way out of the station leaves exactly one row: the outcome, arrived <= shown <= ended
    // (every one of these questions was on screen), and the question's columns as it came.
    void everyEndLeavesOneRow_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<std::uint32_t>("clientId");
        QTest::addColumn<bool>("saving");
        QTest::newRow("answered") << "answered" << 7001u << false;
        QTest::newRow("answered, picture saved") << "answered" << 7002u << true;
        QTest::newRow("client gone") << "gone" << 7003u << false;
        QTest::newRow("send failed") << "send_failed" << 7004u << false;
        QTest::newRow("rejected") << "rejected" << 7006u << false;
        QTest::newRow("server stopped") << "stopped" << 7005u << false;
    }
    void everyEndLeavesOneRow()
    {
        QFETCH(QString, outcome);
        QFETCH(std::uint32_t, clientId);
        QFETCH(bool, saving);
        CTempFolder pictures;
        if (saving)
            Station().Setup().pictureBase = pictures.Path();
        QVERIFY(Open());
        CFailingWrites failing(Station().App()->ServerRun());
        if (outcome == "send_failed")
            Station().App()->Intake().SetRoute(&failing); // for the questions that arrive from now on
        if (saving)
            ControlPanel()->Control<QAbstractButton>(CControlPanelDlg::kSaveId)->setChecked(true);
        const std::string path = JournalPath();
        const std::int64_t rowsBefore = JournalQueryInt(path, "SELECT count(*) FROM questions", 0);

        std::size_t bytes = 0;
        const std::vector<std::uint8_t> frame = QuestionFrame(clientId, RequestType::Other, bytes);
        ClientSocket client;
        client.fd = ConnectLoopback(Station().Port());
        QVERIFY(client.fd >= 0);
        const std::uint16_t clientPort = LocalPortOf(client.fd);
        QVERIFY(SendAll(client.fd, frame.data(), frame.size()));
        QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
        CTestStation::Drain();

        const std::string answer = "OK:好的";
        if (outcome == "answered") {
            QCOMPARE(AnswerOnScreen(Utf8ToGbk(answer)), QueueAnswer::Sent);
            std::uint8_t reply[4 + kAnswerRecordSize];
            QVERIFY(RecvAll(client.fd, reply, sizeof reply));
        } else if (outcome == "send_failed") {
            QCOMPARE(AnswerOnScreen(Utf8ToGbk(answer)), QueueAnswer::NotSent);
        } else if (outcome == "rejected") {
            Station().Notifier().confirm = true;
            QVERIFY(Desk()->Reject(WaitList()));
            char byte = 0;
            QCOMPARE(::recv(client.fd, &byte, 1, 0), ssize_t(0)); // closed without an answer
        } else if (outcome == "gone") {
            client.Close();
            QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 0, kWaitMs);
        } else {
            QVERIFY(Station().StopServer());
        }
        QCOMPARE(WaitList()->QuestionCount(), 0);

        const std::string where = Where(clientId);
        QTRY_COMPARE_WITH_TIMEOUT(
            QString::fromStdString(JournalQueryText(path, "SELECT outcome" + where)), outcome, kWaitMs);
        if (saving) // the picture is written on the decoder's thread, and reported from there
            QTRY_VERIFY_WITH_TIMEOUT(!JournalQueryText(path, "SELECT picture" + where).empty(), kWaitMs);
        client.Close();
        QCOMPARE(JournalQueryInt(path, "SELECT count(*)" + where), 1);
        QCOMPARE(JournalQueryInt(path, "SELECT count(*) FROM questions", 0), rowsBefore + 1);
        QCOMPARE(JournalQueryInt(
                     path, "SELECT arrived_ms <= shown_ms AND shown_ms <= ended_ms AND arrived_ms > 0" + where, 0),
            1);
        QCOMPARE(JournalQueryInt(path, "SELECT type" + where), static_cast<std::int64_t>(RequestType::Other));
        QCOMPARE(JournalQueryText(path, "SELECT client" + where), "127.0.0.1:" + std::to_string(clientPort));
        QCOMPARE(JournalQueryText(path, "SELECT tag" + where), std::string("题目7"));
        QCOMPARE(JournalQueryInt(path, "SELECT frames" + where), 1);
        QCOMPARE(JournalQueryInt(path, "SELECT bytes" + where), static_cast<std::int64_t>(bytes));
        const bool answerTried = outcome == "answered" || outcome == "send_failed";
        QCOMPARE(JournalQueryText(path, "SELECT answer" + where), answerTried ? answer : std::string());
        if (saving) {
            const std::string picture = JournalQueryText(path, "SELECT picture" + where);
            QVERIFY(picture.ends_with(".jpg") && picture.find('/') == std::string::npos);
            struct stat info { };
            QCOMPARE(::stat((pictures.Path() + "/pic/" + picture).c_str(), &info), 0);
        } else {
            QCOMPARE(JournalQueryText(path, "SELECT picture" + where), std::string());
        }
    }

    // A journal that cannot be opened (a folder stands where the file goes) costs one line in the
    // event log; the station goes on answering.
    void unopenableJournalKeepsTheStationAnswering()
    {
        CTempFolder data;
        QVERIFY(!data.Path().empty());
        QVERIFY(::mkdir(data.File("journal.sqlite").c_str(), 0700) == 0);
        const std::string usual = Station().Setup().settingsDirectory;
        Station().Setup().settingsDirectory = data.Path();
        const bool opened = Open();
        Station().Setup().settingsDirectory = usual;
        QVERIFY(opened);
        const QString failing = QString::fromUtf8(kFailingPrefix);
        auto failures = [&] { return Log().Count(failing) + EventLogCount(failing); };
        QTRY_COMPARE_WITH_TIMEOUT(failures(), 1, kWaitMs);

        std::size_t bytes = 0;
        for (std::uint32_t clientId : {7101u, 7102u}) {
            const std::vector<std::uint8_t> frame = QuestionFrame(clientId, RequestType::Other, bytes);
            ClientSocket client;
            client.fd = ConnectLoopback(Station().Port());
            QVERIFY(SendAll(client.fd, frame.data(), frame.size()));
            QTRY_COMPARE_WITH_TIMEOUT(WaitList()->QuestionCount(), 1, kWaitMs);
            QCOMPARE(AnswerOnScreen("OK:1"), QueueAnswer::Sent);
            std::uint8_t reply[4 + kAnswerRecordSize];
            QVERIFY(RecvAll(client.fd, reply, sizeof reply));
        }
        CTestStation::Drain();
        QCOMPARE(failures(), 1);
        QCOMPARE(Desk()->AnsweredCount(), 2);
    }

    // JournalDays: a number of days from 0 to the bound; anything else keeps the default and says so.
    void journalDaysFromCfgIni_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("complaint");
        QTest::newRow("missing") << QString() << kJournalDefaultKeepDays << false;
        QTest::newRow("30") << "30" << 30 << false;
        QTest::newRow("0 keeps all") << "0" << 0 << false;
        QTest::newRow("the bound") << "36500" << 36500 << false;
        QTest::newRow("beyond the bound") << "36501" << kJournalDefaultKeepDays << true;
        QTest::newRow("negative") << "-5" << kJournalDefaultKeepDays << true;
        QTest::newRow("words") << "ninety" << kJournalDefaultKeepDays << true;
        QTest::newRow("trailing text") << "30d" << kJournalDefaultKeepDays << true;
        QTest::newRow("huge") << "99999999999999999999" << kJournalDefaultKeepDays << true;
    }
    void journalDaysFromCfgIni()
    {
        QFETCH(QString, value);
        QFETCH(int, days);
        QFETCH(bool, complaint);
        CTempFolder data;
        if (!value.isNull())
            QCOMPARE(
                CIniFile(data.Path() + "/").WriteString("KX", "JournalDays", value.toStdString().c_str(), "cfg.ini"),
                1);
        std::string problem;
        const int read = CControlSettings::JournalDays(data.Path(), problem);
        QCOMPARE(read, days);
        QCOMPARE(!problem.empty(), complaint);
        if (complaint)
            QVERIFY(QString::fromStdString(problem).contains(value));
    }

    // F3 and the control panel's button open one statistics window; a second press raises it.
    void statisticsWindowByKeyAndButton()
    {
        QVERIFY(Open());
        CMainFrame* frame = Station().App()->MainFrame();
        frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(frame));
        QVERIFY(!frame->Statistics());
        QTest::keyClick(ControlPanel()->Control(CControlPanelDlg::kPortId), Qt::Key_F3);
        QTRY_VERIFY(frame->Statistics() && frame->Statistics()->isVisible());
        CStatisticsDlg* first = frame->Statistics();

        auto* button = ControlPanel()->Control<QAbstractButton>(CControlPanelDlg::kStatisticsId);
        QVERIFY(button && button->isVisible() && button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(frame->Statistics(), first);
        QCOMPARE(frame->findChildren<CStatisticsDlg*>().size(), 1);

        first->close();
        QTRY_VERIFY(!frame->Statistics());
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(frame->Statistics() && frame->Statistics()->isVisible());
        QCOMPARE(frame->findChildren<CStatisticsDlg*>().size(), 1);
    }
};

QTEST_MAIN(JournalStationTest)
#include "JournalStationTest.moc"
