#include "relay/Messages.h"
#include "relay/QuestionRecord.h"
#include "relay/WaitListPost.h"
#include "relay/ui/CWaitListDlg.h"
#include "relay/ui/ScrambleCaption.h"

#include <QLabel>
#include <QListWidget>
#include <QtTest>
#include <cstring>
#include <memory>
#include <thread>

using namespace kx;

namespace {

// A record as the receive thread builds it: new'ed, with its own Data block.
QuestionRecord* NewRecord(std::int32_t socket, const char* peer, std::uint32_t length = 4)
{
    auto* record = new QuestionRecord {};
    record->Socket = socket;
    std::strncpy(record->PeerIp, peer, sizeof record->PeerIp - 1);
    record->Type = 1;
    record->DataLength = length;
    record->Data = AllocateQuestionData(length);
    return record;
}

std::uintptr_t W(QuestionRecord* record)
{
    return reinterpret_cast<std::uintptr_t>(record);
}

} // namespace

class WaitListTest : public QObject {
    Q_OBJECT

private slots:
    void templateControls()
    {
        QWidget view;
        auto* panel = new CWaitListDlg();
        QVERIFY(panel->Create(&view));
        const CDialogUnits& units = panel->Units();
        QCOMPARE(panel->size(), QSize(units.ToPixelsX(102), units.ToPixelsY(261)));
        QListWidget* list = panel->ListBox();
        QVERIFY(list);
        QCOMPARE(list->objectName(), QStringLiteral("1014"));
        QCOMPARE(list->geometry(), units.ToPixels(0, 17, 102, 244));
        auto* heading = panel->Control<QLabel>(1035);
        QVERIFY(heading);
        QVERIFY(heading->text() != QString::fromUtf8("等待答题列表")); // scrambled
        QCOMPARE(UnscrambleCaption(heading->text()), QString::fromUtf8("等待答题列表"));
    }

    // The receive thread's road: listed, selected, answered away or lost; every block released
    // (the sanitizer build checks that nothing leaks).
    void newAndGoneQuestions()
    {
        QWidget view;
        auto* panel = new CWaitListDlg();
        panel->Create(&view);

        QuestionRecord none;
        panel->GetSelectedQuestion(none);
        QVERIFY(none.Data == nullptr && none.Socket == 0);

        QuestionRecord* first = NewRecord(7, "192.168.1.5");
        QuestionRecord* second = NewRecord(9, "127.0.0.1", 0);
        QuestionRecord* sameSocket = NewRecord(7, "10.0.0.1");
        const std::uint8_t* firstData = first->Data;
        int queued = 0;
        std::thread receiver([&] {
            for (QuestionRecord* record : {first, second, sameSocket})
                queued += PostToWaitList(WM_NEW_QUESTION, W(record), 0) ? 1 : 0;
        });
        receiver.join();
        QCOMPARE(queued, 3);
        QTRY_COMPARE(panel->QuestionCount(), 2);
        QCoreApplication::sendPostedEvents();
        QVERIFY(sameSocket->Data != nullptr); // never listed: it keeps its payload until its loss
        QCOMPARE(panel->ListBox()->count(), 2);
        QCOMPARE(panel->ListBox()->item(0)->text(), QString::fromUtf8("(0秒)<192.168.1.5>"));

        QuestionRecord selected;
        panel->GetSelectedQuestion(selected);
        QCOMPARE(selected.Socket, 7);
        QCOMPARE(selected.Data, firstData);
        QCOMPARE(first->Data, nullptr); // the entry owns it

        // An answered question leaves with lParam 0; a lost connection brings its record along.
        PostToWaitList(WM_QUESTION_GONE, 7, 0);
        PostToWaitList(WM_QUESTION_GONE, 7, W(first));
        PostToWaitList(WM_QUESTION_GONE, 7, W(sameSocket));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(panel->QuestionCount(), 1);
        panel->GetSelectedQuestion(selected);
        QCOMPARE(selected.Socket, 9);

        // Still listed when the panel goes away, with a loss report still queued.
        PostToWaitList(WM_QUESTION_GONE, 9, W(second));
        delete panel;
        QVERIFY(!PostToWaitList(WM_QUESTION_GONE, 9, 0)); // no poster any more
    }

    void withoutPanelRecordsAreReleased()
    {
        QuestionRecord* record = NewRecord(3, "127.0.0.1");
        QVERIFY(!PostToWaitList(WM_NEW_QUESTION, W(record), 0));
        QCOMPARE(record->Data, nullptr); // the record itself stays with its connection
        QVERIFY(!PostToWaitList(WM_QUESTION_GONE, 3, W(record)));
    }
};

QTEST_MAIN(WaitListTest)
#include "WaitListTest.moc"
