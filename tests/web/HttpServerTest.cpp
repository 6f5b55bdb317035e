// The page's HTTP and WebSocket server on real loopback sockets: requests and messages reach the
// owner thread, replies and messages reach the peer, every bound holds, and a silent or misbehaving
// WebSocket is ended and reported once.
#include "web/HttpServer.h"

#include "WebTestSupport.h"

#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>
#include <memory>

using namespace kx;

namespace {

// Records what the server tells, and answers as the test says.
struct Recorder : CHttpHandler {
    std::vector<HttpRequest> requests;
    std::vector<std::pair<std::uint64_t, std::string>> messages;
    std::vector<std::uint64_t> closed;
    std::function<void(const HttpRequest&)> onRequest;

    void Request(const HttpRequest& request) override
    {
        requests.push_back(request);
        if (onRequest)
            onRequest(request);
    }
    void SocketMessage(std::uint64_t socket, std::string text) override
    {
        messages.emplace_back(socket, std::move(text));
    }
    void SocketClosed(std::uint64_t socket) override { closed.push_back(socket); }
};

} // namespace

class HttpServerTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_recorder = std::make_unique<Recorder>();
        m_server = std::make_unique<CHttpServer>(*m_recorder);
        std::string problem;
        QVERIFY2(m_server->Start("127.0.0.1", 0, 1, problem), problem.c_str());
        m_recorder->onRequest = [this](const HttpRequest& request) {
            if (request.upgrade && request.target == "/ws")
                m_server->Accept(request.connection);
            else
                m_server->Reply(
                    request.connection, {200, "text/plain", {{"X-Seen", request.target}}, "body:" + request.body});
        };
    }

    void cleanup()
    {
        m_server.reset();
        m_recorder.reset();
    }

    void requestsReachTheOwnerAndRepliesReachThePeer()
    {
        const QByteArray reply = test::HttpExchange(m_server->Port(),
            "POST /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nCookie: a=b\r\n"
            "Accept-Language: en\r\nContent-Type: application/json\r\nContent-Length: 4\r\nConnection: "
            "close\r\n\r\nabcd");
        QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.constData());
        QVERIFY(reply.contains("X-Seen: /api/x?y=1\r\n"));
        QVERIFY(reply.endsWith("body:abcd"));
        QCOMPARE(m_recorder->requests.size(), size_t {1});
        const HttpRequest& request = m_recorder->requests[0];
        QCOMPARE(request.method, std::string("POST"));
        QCOMPARE(request.host, std::string("127.0.0.1"));
        QCOMPARE(request.origin, std::string("http://127.0.0.1"));
        QCOMPARE(request.cookie, std::string("a=b"));
        QCOMPARE(request.acceptLanguage, std::string("en"));
        QCOMPARE(request.contentType, std::string("application/json"));
        QCOMPARE(request.peer, std::string("127.0.0.1"));
        QVERIFY(!request.upgrade);
    }

    void boundsAreKeptBeforeAnythingIsHanded_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("head beyond 8 KiB")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(9000, 'a') + "\r\n\r\n")
            << QByteArray("HTTP/1.1 431 ");
        QTest::newRow("body beyond 16 KiB")
            << QByteArray("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16385\r\n\r\n") << QByteArray("HTTP/1.1 413 ");
        QTest::newRow("not HTTP") << QByteArray("\x16\x03\x01\x00\x05hello\r\n\r\n") << QByteArray();
    }
    void boundsAreKeptBeforeAnythingIsHanded()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, status);
        const QByteArray reply = test::HttpExchange(m_server->Port(), request);
        QVERIFY2(reply.startsWith(status), reply.left(80).constData());
        QVERIFY(m_recorder->requests.empty());
    }

    void aWebSocketCarriesTextBothWaysAndBinaryToThePage()
    {
        QWebSocket page;
        QList<QString> texts;
        QList<QByteArray> binaries;
        connect(&page, &QWebSocket::textMessageReceived, this, [&](const QString& text) { texts << text; });
        connect(&page, &QWebSocket::binaryMessageReceived, this, [&](const QByteArray& bytes) { binaries << bytes; });
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server->Port())));
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::ConnectedState, 10000);
        QCOMPARE(m_recorder->requests.size(), size_t {1});
        QVERIFY(m_recorder->requests[0].upgrade);
        const std::uint64_t id = m_recorder->requests[0].connection;

        page.sendTextMessage(QStringLiteral("hello 测试"));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->messages.size(), size_t {1}, 10000);
        QCOMPARE(m_recorder->messages[0], std::make_pair(id, std::string("hello 测试")));

        auto picture = std::make_shared<const std::string>(100000, 'p');
        m_server->SendText(id, "held");
        m_server->SendBinary(id, SharedBytes {picture, picture->data() + 10, 5000});
        picture.reset(); // the server keeps the bytes alive until written
        QTRY_COMPARE_WITH_TIMEOUT(binaries.size(), 1, 10000);
        QCOMPARE(texts, QList<QString> {QStringLiteral("held")});
        QCOMPARE(binaries[0], QByteArray(5000, 'p'));

        page.close();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->closed.size(), size_t {1}, 10000);
        QCOMPARE(m_recorder->closed[0], id);
    }

    void aMisbehavingPageIsEndedAndReportedOnce_data()
    {
        QTest::addColumn<int>("misdeed");
        QTest::newRow("binary message") << 0;
        QTest::newRow("message beyond 4 KiB") << 1;
        QTest::newRow("closed by the station") << 2;
    }
    void aMisbehavingPageIsEndedAndReportedOnce()
    {
        QFETCH(int, misdeed);
        QWebSocket page;
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server->Port())));
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::ConnectedState, 10000);
        const std::uint64_t id = m_recorder->requests.at(0).connection;
        if (misdeed == 0)
            page.sendBinaryMessage("x");
        else if (misdeed == 1)
            page.sendTextMessage(QString(int(CHttpServer::kMaxMessageBytes) + 1, u'a'));
        else
            m_server->Close(id);
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::UnconnectedState, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->closed.size(), size_t {1}, 10000);
        QCOMPARE(m_recorder->closed[0], id);
        QVERIFY(m_recorder->messages.empty());
    }

    void aRefusedUpgradeNeverBecomesAWebSocket()
    {
        QWebSocket page;
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/other").arg(m_server->Port())));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->requests.size(), size_t {1}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::UnconnectedState, 10000);
        QVERIFY(m_recorder->closed.empty());
    }

    // A peer that shook hands and then says nothing, not even to a ping, is ended within twice the
    // ping time (1 s here).
    void aSilentPageIsEnded()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server->Port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QTRY_VERIFY_WITH_TIMEOUT(socket.bytesAvailable() > 0 || !socket.readAll().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->closed.size(), size_t {1}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
    }

    void stopEndsEveryConnectionAndTellsNothingAfter()
    {
        QWebSocket page;
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server->Port())));
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::ConnectedState, 10000);
        m_server->Stop();
        QTRY_COMPARE_WITH_TIMEOUT(page.state(), QAbstractSocket::UnconnectedState, 10000);
        QCoreApplication::processEvents();
        QVERIFY(m_recorder->closed.empty());
        QVERIFY(!m_server->IsRunning());
    }

private:
    std::unique_ptr<Recorder> m_recorder;
    std::unique_ptr<CHttpServer> m_server;
};

QTEST_GUILESS_MAIN(HttpServerTest)
#include "HttpServerTest.moc"
