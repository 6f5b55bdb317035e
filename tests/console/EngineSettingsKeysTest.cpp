// cfg.ini's keys for the network engine: AnsweredLingerSeconds and MemoryLimitMB are numbers within
// their bounds; anything else keeps the default and says so in a line for the event log.
#include "console/ControlPanelDlg.h"
#include "console/ControlSettings.h"
#include "platform/IniFile.h"
#include "tests/support/TempFolder.h"

#include <QtTest>
#include <string>

using namespace kx;
using namespace kx::test;

class EngineSettingsKeysTest : public QObject {
    Q_OBJECT

private slots:
    void readsEachKeyWithinItsBounds_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("read");
        QTest::addColumn<bool>("complaint");
        const QString linger = "AnsweredLingerSeconds";
        const QString memory = "MemoryLimitMB";
        const int lingerDefault = CControlSettings::kDefaultAnsweredLingerSeconds;
        QTest::newRow("linger missing") << linger << QString() << lingerDefault << false;
        QTest::newRow("linger 0") << linger << "0" << 0 << false;
        QTest::newRow("linger 30") << linger << " 30 " << 30 << false;
        QTest::newRow("linger bound") << linger << "3600" << 3600 << false;
        QTest::newRow("linger beyond") << linger << "3601" << lingerDefault << true;
        QTest::newRow("linger words") << linger << "ten" << lingerDefault << true;
        QTest::newRow("linger negative") << linger << "-1" << lingerDefault << true;
        QTest::newRow("memory missing") << memory << QString() << 0 << false;
        QTest::newRow("memory 0 is the default") << memory << "0" << 0 << false;
        QTest::newRow("memory lowest") << memory << "32" << 32 << false;
        QTest::newRow("memory 4096") << memory << "4096" << 4096 << false;
        QTest::newRow("memory bound") << memory << "1048576" << 1048576 << false;
        QTest::newRow("memory below the lowest") << memory << "31" << 0 << true;
        QTest::newRow("memory beyond") << memory << "1048577" << 0 << true;
        QTest::newRow("memory with a unit") << memory << "512MB" << 0 << true;
        QTest::newRow("memory huge") << memory << "99999999999999999999" << 0 << true;
    }
    void readsEachKeyWithinItsBounds()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, read);
        QFETCH(bool, complaint);
        CTempFolder data;
        if (!value.isNull())
            QCOMPARE(CIniFile(data.Path() + "/")
                         .WriteString("KX", key.toStdString().c_str(), value.toStdString().c_str(), "cfg.ini"),
                1);
        std::string problem;
        const int got = key == "MemoryLimitMB" ? CControlSettings::MemoryLimitMB(data.Path(), problem)
                                               : CControlSettings::AnsweredLingerSeconds(data.Path(), problem);
        QCOMPARE(got, read);
        QCOMPARE(!problem.empty(), complaint);
        if (complaint)
            QVERIFY(QString::fromStdString(problem).startsWith("cfg.ini中" + key + "的值无效("));
    }
};

QTEST_MAIN(EngineSettingsKeysTest)
#include "EngineSettingsKeysTest.moc"
