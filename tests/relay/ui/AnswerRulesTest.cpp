#include "relay/ui/AnswerRules.h"

#include "platform/CodePage.h"

#include <QtTest>

using namespace kx;

Q_DECLARE_METATYPE(kx::AnswerCheck)

class AnswerRulesTest : public QObject {
    Q_OBJECT

private slots:
    void prepare_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("type");
        QTest::addColumn<AnswerCheck>("check");
        QTest::addColumn<QByteArray>("answer"); // as UTF-8, for readability

        const QString han = QString::fromUtf8("中");
        QTest::newRow("empty") << QString() << 2u << AnswerCheck::Empty << QByteArray();
        QTest::newRow("empty double coordinate") << QString() << 3u << AnswerCheck::Empty << QByteArray();
        QTest::newRow("NUL first") << QString(QChar(u'\0') + QStringLiteral("abc")) << 2u << AnswerCheck::Empty
                                   << QByteArray();
        QTest::newRow("ends at a NUL") << QString(QStringLiteral("ab") + QChar(u'\0') + QStringLiteral("cd")) << 2u
                                       << AnswerCheck::Ok << QByteArray("OK:ab");
        QTest::newRow("option digit") << QStringLiteral("3") << 1u << AnswerCheck::Ok << QByteArray("OK:3");
        QTest::newRow("Chinese text") << QString::fromUtf8("答案abc") << 2u << AnswerCheck::Ok
                                      << QByteArray("OK:答案abc");
        QTest::newRow("one point") << QStringLiteral("10,20") << 3u << AnswerCheck::SinglePoint << QByteArray();
        QTest::newRow("two points") << QStringLiteral("10,20|30,40") << 3u << AnswerCheck::Ok
                                    << QByteArray("OK:10,20|30,40");
        QTest::newRow("a bar is only checked for double coordinates")
            << QStringLiteral("10,20") << 0u << AnswerCheck::Ok << QByteArray("OK:10,20");
        QTest::newRow("type outside 0 to 3") << QStringLiteral("x") << 9u << AnswerCheck::Ok << QByteArray("OK:x");
        QTest::newRow("252 bytes fit") << QString(252, u'a') << 2u << AnswerCheck::Ok
                                       << QByteArray("OK:") + QByteArray(252, 'a');
        QTest::newRow("253 bytes do not") << QString(253, u'a') << 2u << AnswerCheck::TooLong << QByteArray();
        QTest::newRow("126 two-byte characters fit")
            << han.repeated(126) << 2u << AnswerCheck::Ok << QByteArray("OK:") + han.repeated(126).toUtf8();
        QTest::newRow("one more byte does not")
            << han.repeated(126) + u'a' << 2u << AnswerCheck::TooLong << QByteArray();
        QTest::newRow("255 two-byte characters (510 bytes)")
            << han.repeated(255) << 2u << AnswerCheck::TooLong << QByteArray();
        QTest::newRow("longer than the edit is read")
            << QString(1000, u'a') << 2u << AnswerCheck::TooLong << QByteArray();
    }
    void prepare()
    {
        QFETCH(QString, text);
        QFETCH(uint, type);
        QFETCH(AnswerCheck, check);
        QFETCH(QByteArray, answer);
        std::string gbk = "stale";
        QCOMPARE(PrepareAnswer(text, type, gbk), check);
        QCOMPARE(QByteArray::fromStdString(GbkToUtf8(gbk)), answer);
        QVERIFY(gbk.size() <= 255);
        QCOMPARE(AnswerRefusal(check).isEmpty(), check == AnswerCheck::Ok);
    }

    // The answer is GBK on the wire.
    void gbkBytes()
    {
        std::string gbk;
        QCOMPARE(PrepareAnswer(QString::fromUtf8("中文"), 2, gbk), AnswerCheck::Ok);
        QCOMPARE(QByteArray::fromStdString(gbk), QByteArray("OK:\xD6\xD0\xCE\xC4"));
    }

    void refusalTexts()
    {
        QCOMPARE(AnswerRefusal(AnswerCheck::Empty), QString::fromUtf8("发送答案不能是空"));
        QCOMPARE(AnswerRefusal(AnswerCheck::SinglePoint), QString::fromUtf8("只有一个坐标,不能发送"));
        QCOMPARE(AnswerRefusal(AnswerCheck::TooLong), QString::fromUtf8("答案太长,不能发送"));
    }
};

QTEST_MAIN(AnswerRulesTest)
#include "AnswerRulesTest.moc"
