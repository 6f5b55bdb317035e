// The operator's notice after a fault is a plain message box: the platform's default caption (none
// of our own), no icon, one OK button that Enter presses.

#include "crash/CrashNoticeBox.h"

#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

class CrashNoticeBoxTest : public QObject {
    Q_OBJECT

private slots:
    void isAPlainBoxWithOkOnly()
    {
        const std::unique_ptr<QMessageBox> box = kx::MakeCrashNoticeBox("答题器出现严重错误");
        QCOMPARE(box->text(), QStringLiteral("答题器出现严重错误"));
        QCOMPARE(box->windowTitle(), QString());
        QCOMPARE(box->icon(), QMessageBox::NoIcon);
        QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box->buttons().size(), 1);
    }

    void enterClosesItWithOk()
    {
        const std::unique_ptr<QMessageBox> box = kx::MakeCrashNoticeBox("text");
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        QTest::keyClick(box.get(), Qt::Key_Return);
        QTRY_VERIFY(!box->isVisible());
        QCOMPARE(box->result(), int(QMessageBox::Ok));
    }
};

QTEST_MAIN(CrashNoticeBoxTest)
#include "CrashNoticeBoxTest.moc"
