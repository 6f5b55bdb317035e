// Where the station keeps the files it writes (cfg.ini, trace/, pic/, error_log.txt, journal.sqlite): beside a
// portable copy's executable, else in the user's data folder, which the event log names once. The
// station runs as a child process (data_folder_child) from a folder of its own. Tests run as root,
// for whom every folder is writable, so the child then runs as the user nobody: a folder of mode
// 0555 is then truly read-only for it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitWaitMs = 60000;

// The account the child runs as: nobody when the test runs as root, else the test's own.
struct Account {
    uid_t uid;
    gid_t gid;
};

Account ChildAccount()
{
    if (geteuid() != 0)
        return {geteuid(), getegid()};
    const passwd* nobody = getpwnam("nobody");
    return nobody ? Account {nobody->pw_uid, nobody->pw_gid} : Account {65534, 65534};
}

// A folder made for the child's account.
bool MakeFolderFor(const QString& path, const Account& account, mode_t mode = 0700)
{
    if (!QDir().mkpath(path))
        return false;
    const QByteArray local = QFile::encodeName(path);
    return chmod(local.constData(), mode) == 0
        && (geteuid() != 0 || chown(local.constData(), account.uid, account.gid) == 0);
}

mode_t ModeOf(const QString& path)
{
    struct stat info { };
    return lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

class DataFolderTest : public QObject {
    Q_OBJECT

private slots:
    void filesGoWhereTheStationCanKeepThem_data()
    {
        QTest::addColumn<bool>("writableFolder"); // the executable's folder belongs to the child, else 0555
        QTest::addColumn<bool>("xdgDataHome"); // XDG_DATA_HOME set to <root>/xdg, else unset
        QTest::addColumn<bool>("plantedLink"); // the data folder is a link to <root>/elsewhere
        QTest::addColumn<QString>("dataFolder"); // under the test folder; empty: beside the executable
        QTest::addColumn<QString>("notice"); // the event log line, "" for none

        QTest::newRow("a portable copy") << true << true << false << QString() << QString();
        QTest::newRow("read-only, the default data folder")
            << false << false << false << QStringLiteral("home/.local/share/kx_faq_server")
            << QStringLiteral("数据文件夹: %1");
        QTest::newRow("read-only, XDG_DATA_HOME")
            << false << true << false << QStringLiteral("xdg/kx_faq_server") << QStringLiteral("数据文件夹: %1");
        QTest::newRow("read-only, a link planted as the data folder")
            << false << false << true << QString() << QStringLiteral("数据文件夹不可用: %1 (是符号链接)");
    }
    void filesGoWhereTheStationCanKeepThem()
    {
        QFETCH(bool, writableFolder);
        QFETCH(bool, xdgDataHome);
        QFETCH(bool, plantedLink);
        QFETCH(QString, dataFolder);
        QFETCH(QString, notice);

        const Account account = ChildAccount();
        QTemporaryDir root;
        QVERIFY(root.isValid());
        QVERIFY(chmod(QFile::encodeName(root.path()).constData(), 0755) == 0); // the child walks through it
        const QString bin = root.filePath(QStringLiteral("bin"));
        const QString home = root.filePath(QStringLiteral("home"));
        const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
        const QString defaultFolder = home + QStringLiteral("/.local/share/kx_faq_server");
        QVERIFY(MakeFolderFor(bin, account, 0755));
        QVERIFY(MakeFolderFor(home, account));
        QVERIFY(MakeFolderFor(elsewhere, account));
        QVERIFY(MakeFolderFor(root.filePath(QStringLiteral("xdg")), account));
        const QString station = bin + QStringLiteral("/kx_faq_server");
        QVERIFY(QFile::copy(QStringLiteral(KX_DATA_FOLDER_CHILD), station));
        QVERIFY(chmod(QFile::encodeName(station).constData(), 0555) == 0);
        if (plantedLink) {
            QVERIFY(MakeFolderFor(home + QStringLiteral("/.local/share"), account));
            QVERIFY(QFile::link(elsewhere, defaultFolder));
        }
        QVERIFY(
            writableFolder ? MakeFolderFor(bin, account, 0755) : chmod(QFile::encodeName(bin).constData(), 0555) == 0);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        if (xdgDataHome)
            env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("xdg")));
        child.setProcessEnvironment(env);
        child.setWorkingDirectory(root.path());
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.setChildProcessModifier([account] {
            if (geteuid() == 0
                && (setgroups(0, nullptr) != 0 || setresgid(account.gid, account.gid, account.gid) != 0
                    || setresuid(account.uid, account.uid, account.uid) != 0))
                _exit(126);
        });
        child.start(station, QStringList {});
        QVERIFY(child.waitForStarted());
        const bool finished = child.waitForFinished(kExitWaitMs);
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QVERIFY2(finished, "the station was still running");
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            qPrintable(QString::number(child.exitCode()) + QString::fromUtf8(child.readAllStandardError())));

        const QString kept = dataFolder.isEmpty() ? (plantedLink ? QString() : bin) : root.filePath(dataFolder);
        const QString named = plantedLink ? defaultFolder : kept;
        const QString log = out.mid(out.indexOf(QStringLiteral("log=")));
        QCOMPARE(log.count(QStringLiteral("数据文件夹")), notice.isEmpty() ? 0 : 1);
        if (!notice.isEmpty())
            QVERIFY2(log.contains(notice.arg(named) + QStringLiteral("\r\n")), qPrintable(log));
        QVERIFY2(out.contains(QStringLiteral("report=%1/error_log.txt\n").arg(kept.isEmpty() ? bin : kept)),
            qPrintable(out));

        QStringList besideExecutable = QDir(bin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        if (kept.isEmpty()) {
            // The journal says once that it keeps nothing, instead of trying the folder again and again.
            QCOMPARE(log.count(QStringLiteral("答题记录journal.sqlite")), 1);
            QVERIFY2(log.contains(QStringLiteral("答题记录journal.sqlite本次不保存，所在文件夹不可用(是符号链接)\r\n")),
                qPrintable(log));
            // Nothing can be kept: the link's target stays untouched and nothing is beside the executable.
            QCOMPARE(besideExecutable, QStringList {QStringLiteral("kx_faq_server")});
            QVERIFY(QDir(elsewhere).isEmpty());
            return;
        }
        QFile settings(kept + QStringLiteral("/cfg.ini"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(settings.readAll().contains("Save=1"));
        QVERIFY(!QDir(kept + QStringLiteral("/trace")).isEmpty(QDir::Files));
        QVERIFY(!QDir(kept + QStringLiteral("/pic")).isEmpty(QDir::Files));
        QVERIFY(QFileInfo(kept + QStringLiteral("/journal.sqlite")).isFile());
        if (kept != bin) {
            QCOMPARE(besideExecutable, QStringList {QStringLiteral("kx_faq_server")});
            QCOMPARE(ModeOf(kept), mode_t(0700));
            QCOMPARE(QFileInfo(kept).ownerId(), account.uid);
            QVERIFY(!QFileInfo::exists(defaultFolder) || kept == defaultFolder);
        }
    }
};

QTEST_GUILESS_MAIN(DataFolderTest)
#include "DataFolderTest.moc"
