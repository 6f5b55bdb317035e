#include "WebTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

namespace kx::test {

QByteArray HttpExchange(std::uint16_t port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(request);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000 && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents();
        if (socket.waitForReadyRead(20))
            reply += socket.readAll();
    }
    return reply + socket.readAll();
}

} // namespace kx::test
