// The answering page's station on the real queue, without a window: sessions that end (idle, the
// operator removed) take their page's desk out of the queue and give its question back; a page's
// malformed message ends it; an answer counts only for the question the page holds; log-in attempts
// are limited. Pages are WebSockets of Qt's own client; the questions' answers go to a recording
// route.
#include "web/WebStation.h"

#include "WebTestSupport.h"
#include "queue/QuestionQueue.h"
#include "relay/AnswerRecord.h"
#include "relay/AnswerRoute.h"
#include "relay/ImageContainer.h"
#include "tests/support/RecordingRoute.h"
#include "tests/support/TempFolder.h"
#include "web/OperatorFile.h"
#include "web/PasswordHash.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>
#include <memory>

using namespace kx;

namespace {

QuestionPtr MakeQuestion(std::uint32_t type)
{
    auto question = std::make_shared<Question>();
    question->id = NextQuestionId();
    const std::vector<std::vector<std::uint8_t>> frames {{0xFF, 0xD8, 0xFF, 0xD9}};
    const std::vector<std::uint8_t> container = BuildImageContainer(100, frames);
    question->record.Type = type;
    question->record.DataLength = static_cast<std::uint32_t>(container.size());
    question->record.Data = CopyQuestionBytes(container.data(), container.size());
    std::strcpy(question->record.PeerIp, "127.0.0.1");
    return question;
}

} // namespace

class WebStationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_aliceHash = HashPassword("alice password"); }

    void init()
    {
        m_folder = std::make_unique<test::CTempFolder>();
        std::string problem;
        QVERIFY(COperatorFile(m_folder->Path()).Write({{"alice", m_aliceHash}}, problem));
        m_queue = std::make_unique<CQuestionQueue>();
        WebStationOptions options;
        options.settings.enabled = true;
        options.settings.port = 0;
        options.folder = m_folder->Path() + "/";
        options.clock = [this] { return m_now; };
        m_web = std::make_unique<CWebStation>(*m_queue, std::move(options));
        QVERIFY2(m_web->Start(problem), problem.c_str());
    }

    void cleanup()
    {
        m_web.reset();
        m_queue.reset();
        m_folder.reset();
    }

    void anIdleSessionEndsItsPageAndGivesItsQuestionBack_data()
    {
        QTest::addColumn<bool>("removeOperator");
        QTest::newRow("idle for WebIdleMinutes") << false;
        QTest::newRow("the operator is removed") << true;
    }
    void anIdleSessionEndsItsPageAndGivesItsQuestionBack()
    {
        QFETCH(bool, removeOperator);
        auto page = OpenPage(Login("alice", "alice password"));
        QVERIFY(page);
        test::CRecordingRoute route;
        const QuestionPtr question = MakeQuestion(1);
        m_queue->Add(question, route);
        QTRY_COMPARE_WITH_TIMEOUT(HolderOf(question->id), std::string("web:alice"), 10000);
        if (removeOperator) {
            std::string problem;
            QVERIFY(COperatorFile(m_folder->Path()).Write({}, problem));
        } else {
            m_now += 30 * 60 * 1000;
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_texts.contains(QStringLiteral(R"({"t":"bye","why":"expired"})")), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(page->state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(HolderOf(question->id), std::string());
        QCOMPARE(m_web->DeskCount(), 0);
        m_queue->Clear();
    }

    void anAnswerCountsOnlyForTheQuestionThePageHolds()
    {
        auto page = OpenPage(Login("alice", "alice password"));
        QVERIFY(page);
        test::CRecordingRoute route;
        const QuestionPtr held = MakeQuestion(1);
        const QuestionPtr other = MakeQuestion(1);
        m_queue->Add(held, route);
        m_queue->Add(other, route);
        QTRY_COMPARE_WITH_TIMEOUT(HolderOf(held->id), std::string("web:alice"), 10000);
        Send(*page, other->id, "answer", "2");
        Send(*page, held->id, "answer", "7"); // not an option the page offers
        Send(*page, held->id, "answer", "3");
        QTRY_COMPARE_WITH_TIMEOUT(Results(), QStringList({"notHeld", "malformed", "sent"}), 10000);
        QCOMPARE(route.answers.size(), size_t {1});
        QCOMPARE(route.answers[0], std::make_pair(held->id, std::string("OK:3")));
        QTRY_COMPARE_WITH_TIMEOUT(HolderOf(other->id), std::string("web:alice"), 10000);
        m_queue->Clear();
    }

    void aMalformedMessageEndsThePage()
    {
        auto page = OpenPage(Login("alice", "alice password"));
        QVERIFY(page);
        test::CRecordingRoute route;
        const QuestionPtr question = MakeQuestion(0);
        m_queue->Add(question, route);
        QTRY_COMPARE_WITH_TIMEOUT(HolderOf(question->id), std::string("web:alice"), 10000);
        page->sendTextMessage(QStringLiteral(R"({"t":"answer","q":"1","text":"1,2","more":1})"));
        QTRY_COMPARE_WITH_TIMEOUT(page->state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(HolderOf(question->id), std::string());
        QVERIFY(route.answers.empty());
        m_queue->Clear();
    }

    void logInAttemptsAreLimitedPerAccount()
    {
        for (int i = 0; i < 5; ++i)
            QVERIFY(LoginReply("alice", "wrong password").startsWith("HTTP/1.1 401 "));
        const QByteArray limited = LoginReply("alice", "alice password");
        QVERIFY2(limited.startsWith("HTTP/1.1 429 "), limited.constData());
        QVERIFY(limited.contains("Retry-After: 60\r\n"));
        m_now += 60 * 1000;
        QVERIFY(LoginReply("alice", "alice password").startsWith("HTTP/1.1 200 "));
    }

private:
    QByteArray LoginReply(const char* name, const char* password)
    {
        const QByteArray body = QJsonDocument(QJsonObject {{"name", name}, {"password", password}}).toJson();
        const QByteArray host = "127.0.0.1:" + QByteArray::number(m_web->Port());
        return test::HttpExchange(m_web->Port(),
            "POST /api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host
                + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    // The session cookie ("kx_session=..."), empty when refused.
    QByteArray Login(const char* name, const char* password)
    {
        const QByteArray reply = LoginReply(name, password);
        const qsizetype at = reply.indexOf("Set-Cookie: ");
        return at < 0 ? QByteArray() : reply.mid(at + 12, reply.indexOf(';', at) - at - 12);
    }

    std::unique_ptr<QWebSocket> OpenPage(const QByteArray& cookie)
    {
        QString origin = QStringLiteral("http://127.0.0.1:%1").arg(m_web->Port());
        auto page = std::make_unique<QWebSocket>(origin);
        connect(page.get(), &QWebSocket::textMessageReceived, this, [this](const QString& text) { m_texts << text; });
        QNetworkRequest request(QUrl(QString(origin).replace(QStringLiteral("http:"), QStringLiteral("ws:")) + "/ws"));
        request.setRawHeader("Cookie", cookie);
        page->open(request);
        QElapsedTimer timer;
        timer.start();
        while (page->state() != QAbstractSocket::ConnectedState && timer.elapsed() < 10000)
            QTest::qWait(10);
        if (page->state() != QAbstractSocket::ConnectedState)
            return nullptr;
        return page;
    }

    void Send(QWebSocket& page, QuestionId id, const char* kind, const char* text)
    {
        page.sendTextMessage(QString::fromUtf8(QJsonDocument(
            QJsonObject {{"t", kind}, {"q", QString::number(id)},
                {"text", text}}).toJson(QJsonDocument::Compact)));
    }

    QStringList Results() const
    {
        QStringList results;
        for (const QString& text : m_texts) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.value("t") == QLatin1String("result"))
                results << message.value("r").toString();
        }
        return results;
    }

    std::string HolderOf(QuestionId id) const
    {
        const QueueEntry* entry = m_queue->Find(id);
        return entry && entry->holder ? entry->holder->DeskName() : std::string();
    }

    std::string m_aliceHash;
    std::int64_t m_now = 1'000'000;
    QStringList m_texts;
    std::unique_ptr<test::CTempFolder> m_folder;
    std::unique_ptr<CQuestionQueue> m_queue;
    std::unique_ptr<CWebStation> m_web;
};

QTEST_GUILESS_MAIN(WebStationTest)
#include "WebStationTest.moc"
