// Leaving the station: closing the main window while the server runs (and a client's question waits)
// ends the process cleanly, with exit code 0, no crash report and no crash notice, well within the
// time the station gives its alarms. The station runs as a child process (station_child) from a
// folder of its own, where its report and notice would go.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kExitWaitMs = 30000; // the station waits up to 10 s for alarms; nothing here sounds one

} // namespace

class ShutdownTest : public QObject {
    Q_OBJECT

private slots:
    void closingWithTheServerRunningEndsCleanly()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString station = dir.filePath(QStringLiteral("kx_faq_server"));
        QVERIFY(QFile::copy(QStringLiteral(KX_STATION_CHILD), station));
        const QString notice = dir.filePath(QStringLiteral("notice.txt"));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        env.insert(QStringLiteral("KX_CRASH_NOTICE_FILE"), notice);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(station, QStringList {});
        QVERIFY(child.waitForStarted());
        const bool finished = child.waitForFinished(kExitWaitMs);
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        QVERIFY2(finished, "the station was still running");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("error_log.txt"))));
        QVERIFY(!QFile::exists(notice));
    }
};

QTEST_GUILESS_MAIN(ShutdownTest)
#include "ShutdownTest.moc"
