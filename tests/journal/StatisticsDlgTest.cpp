// The statistics window on a hand-made journal: the figures it shows, its refresh, and a journal
// that is not there yet.

#include "console/StatisticsDlg.h"

#include "journal/JournalFigures.h"
#include "relay/ui/ScrambleCaption.h"
#include "tests/journal/HandMadeJournal.h"
#include "tests/journal/TimeZone.h"
#include "tests/support/Descriptors.h"
#include "tests/support/JournalRows.h"
#include "tests/support/TempFolder.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChartView>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QtTest>
#include <dirent.h>

using namespace kx;
using namespace kx::test;

namespace {

// Upper bound for each QTRY wait. A check passes as soon as its figures appear, so the bound only
// matters when one never does.
constexpr int kWaitMs = 20000;

QString Cell(QTableWidget* table, int row, int column)
{
    // A null table or an empty cell gives an empty string, so a comparison fails instead of
    // crashing.
    QTableWidgetItem* item = table ? table->item(row, column) : nullptr;
    return item ? item->text() : QString();
}

QStringList Row(QTableWidget* table, int row)
{
    QStringList cells;
    // One text per column, in column order; a null table gives an empty list.
    for (int column = 0; table && column < table->columnCount(); ++column)
        cells << Cell(table, row, column);
    return cells;
}

QStringList Column(QTableWidget* table, int column)
{
    QStringList cells;
    for (int row = 0; table && row < table->rowCount(); ++row)
        cells << Cell(table, row, column);
    return cells;
}

QList<qreal> Values(QBarSet* set)
{
    QList<qreal> values;
    for (int i = 0; set && i < set->count(); ++i)
        values << set->at(i);
    return values;
}

QBarSeries* Bars(QChartView* view)
{
    // While the view is missing or its chart has no series yet, this gives null, which callers
    // poll under QTRY.
    if (!view || view->chart()->series().isEmpty())
        return nullptr;
    // qobject_cast gives null when the first series is not a bar series.
    return qobject_cast<QBarSeries*>(view->chart()->series().first());
}

int ThreadCount()
{
    int count = 0;
    // Each entry of /proc/self/task is one thread of this process; if the folder cannot be opened
    // the count is 0.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

} // namespace

class StatisticsDlgTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CTimeZone> m_zone;
    std::unique_ptr<CTempFolder> m_folder;
    std::unique_ptr<CStatisticsDlg> m_dialog;

    QString Journal() const { return QString::fromStdString(m_folder->File("journal.sqlite")); }
    void Open(const QString& path)
    {
        // The clock lambda always returns kJournalNow, so "today", the hourly slots and the update
        // time shown are fixed for every run.
        m_dialog = std::make_unique<CStatisticsDlg>(path, kHandMadeSessionStart, [] { return kJournalNow; });
        m_dialog->show();
    }
    template<typename T> T* Find(const char* name) const { return m_dialog->findChild<T*>(QString::fromLatin1(name)); }

private slots:
    void init()
    {
        // A fixed zone keeps the hour slots and the shown times the same whatever the host's zone.
        m_zone = std::make_unique<CTimeZone>("UTC0");
        m_folder = std::make_unique<CTempFolder>();
        // Each case starts from a freshly written journal in its own folder.
        QVERIFY(WriteHandMadeJournal(Journal().toStdString()));
    }
    void cleanup()
    {
        // The dialog goes first, before the folder that holds its journal, and the zone is put
        // back last.
        m_dialog.reset();
        m_folder.reset();
        m_zone.reset();
    }

    void showsTheCountsOfTodayAndTheSession()
    {
        Open(Journal());
        QCOMPARE(UnscrambleCaption(m_dialog->windowTitle()), QString::fromUtf8("答题统计"));
        QVERIFY(m_dialog->windowTitle() != QString::fromUtf8("答题统计")); // scrambled like every caption
        auto* counts = Find<QTableWidget>("counts");
        QVERIFY(counts);
        // answered, gone, rejected, send_failed, stopped, forwarded, total
        QTRY_COMPARE_WITH_TIMEOUT(Column(counts, 0), (QStringList {"17", "2", "1", "1", "1", "1", "23"}), kWaitMs);
        // Column 0 is today and column 1 the session. Each last row is the sum of those above it:
        // 17+2+1+1+1+1 = 23, and 12+2+0+1+0+0 = 15.
        QCOMPARE(Column(counts, 1), (QStringList {"12", "2", "0", "1", "0", "0", "15"}));
        QCOMPARE(UnscrambleCaption(counts->verticalHeaderItem(3)->text()), QString::fromUtf8("发送失败"));
        QCOMPARE(UnscrambleCaption(Find<QLabel>("waiting")->text()), QString::fromUtf8("等待中：1"));
        QCOMPARE(UnscrambleCaption(Find<QLabel>("status")->text()), QString::fromUtf8("更新于 2024-05-01 12:34:56"));
    }

    void showsTheTimesPerTypeForTheChosenRange()
    {
        Open(Journal());
        auto* times = Find<QTableWidget>("times");
        QVERIFY(times);
        // answered, answer median, answer p90, wait median, wait p90 (seconds)
        QTRY_COMPARE_WITH_TIMEOUT(Row(times, 0), (QStringList {"10", "5.0", "9.0", "7.5", "13.5"}), kWaitMs);
        // A "-" stands where a type has no time of that kind, as for the single question in row 2,
        // which has no answer time.
        QCOMPARE(Row(times, 1), (QStringList {"3", "0.7", "40.0", "0.9", "50.0"}));
        QCOMPARE(Row(times, 2), (QStringList {"1", "-", "-", "2.0", "2.0"}));
        QCOMPARE(Row(times, 3), (QStringList {"1", "0.0", "0.0", "0.0", "0.0"}));
        QCOMPARE(Row(times, 4), (QStringList {"2", "3.0", "3.0", "3.0", "4.0"}));
        QCOMPARE(UnscrambleCaption(times->verticalHeaderItem(4)->text()), QString::fromUtf8("类型9"));

        // This session began at 10:34:56: of type 1 only the answer at 10:45 is in it.
        Find<QComboBox>("range")->setCurrentIndex(1);
        // Row 0 keeps its figures when the range changes, so all of its answers fall in the
        // session.
        QCOMPARE(Row(times, 0), (QStringList {"10", "5.0", "9.0", "7.5", "13.5"}));
        // With a single answer, the median and the p90 are that one value: 40.0 s, and 50.0 s for
        // the wait.
        QCOMPARE(Row(times, 1), (QStringList {"1", "40.0", "40.0", "50.0", "50.0"}));
        QCOMPARE(Row(times, 2), (QStringList {"0", "-", "-", "-", "-"}));
    }

    void drawsAnswersPerHourAndTheDistribution()
    {
        Open(Journal());
        // Slot 0 is labelled 13 and the last slot 12, the hour of kJournalNow. So hourly[23]
        // counts the current hour and hourly[22] the hour before it.
        QList<qreal> hourly(static_cast<int>(kHourSlots), 0);
        hourly[0] = 1;
        hourly[11] = 2;
        hourly[20] = 1;
        hourly[21] = 3;
        hourly[22] = 10;
        hourly[23] = 1;
        auto* hours = Find<QChartView>("hourly");
        // The chart must hold exactly one bar series before its values are read.
        QTRY_VERIFY_WITH_TIMEOUT(Bars(hours) && Bars(hours)->count() == 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(Values(Bars(hours)->barSets().first()), hourly, kWaitMs);
        auto* axis = qobject_cast<QBarCategoryAxis*>(hours->chart()->axes(Qt::Horizontal).first());
        QVERIFY(axis);
        QCOMPARE(axis->categories().first(), QStringLiteral("13"));
        QCOMPARE(axis->categories().last(), QStringLiteral("12"));

        QBarSeries* types = Bars(Find<QChartView>("distribution"));
        QVERIFY(types);
        QCOMPARE(types->count(), 5);
        QCOMPARE(UnscrambleCaption(types->barSets().at(1)->label()), QString::fromUtf8("选项"));
        // Each set's values add up to its type's answered count in the times table: 1+1+2+5+1 = 10
        // for set 0, 2+1 = 3 for set 1, and 2 for set 4.
        QCOMPARE(Values(types->barSets().at(0)), (QList<qreal> {0, 1, 1, 2, 5, 1, 0, 0, 0, 0}));
        QCOMPARE(Values(types->barSets().at(1)), (QList<qreal> {2, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
        QCOMPARE(Values(types->barSets().at(4)), (QList<qreal> {0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
    }

    void followsTheJournalWhileOpen()
    {
        Open(Journal());
        auto* counts = Find<QTableWidget>("counts");
        QTRY_COMPARE_WITH_TIMEOUT(Cell(counts, 0, 0), QStringLiteral("17"), kWaitMs);
        // The station answers one more question meanwhile; the next refresh shows it.
        QVERIFY(WriteJournalRows(Journal().toStdString(), 1, [](std::size_t) {
            // Arrived 3 s, shown 2 s and ended 1 s before now, the row lies inside both today and
            // the session. Both columns therefore rise by one: 17 to 18 and 12 to 13.
            JournalRow row;
            row.arrivedMs = kJournalNow - 3000;
            row.shownMs = kJournalNow - 2000;
            row.endedMs = kJournalNow - 1000;
            row.outcome = "answered";
            return row;
        }));
        QTRY_COMPARE_WITH_TIMEOUT(Cell(counts, 0, 0), QStringLiteral("18"), kWaitMs);
        QCOMPARE(Cell(counts, 0, 1), QStringLiteral("13"));
    }

    void saysSoWhenThereIsNoJournalYet()
    {
        // The folder "none" does not exist, so the journal cannot be there.
        Open(QString::fromStdString(m_folder->File("none/journal.sqlite")));
        QTRY_COMPARE_WITH_TIMEOUT(UnscrambleCaption(Find<QLabel>("status")->text()),
            QString::fromUtf8("还没有答题记录（journal.sqlite）"), kWaitMs);
        // With no journal, every count row still shows 0 rather than staying empty.
        QCOMPARE(Column(Find<QTableWidget>("counts"), 0), (QStringList {"0", "0", "0", "0", "0", "0", "0"}));
    }

    void leavesNoThreadOrDescriptorBehind()
    {
        // Both counts are taken before the window opens, so only what the dialog starts is
        // measured.
        const int threads = ThreadCount();
        const int descriptors = OpenDescriptorCount();
        Open(Journal());
        QTRY_COMPARE_WITH_TIMEOUT(Cell(Find<QTableWidget>("counts"), 0, 0), QStringLiteral("17"), kWaitMs);
        m_dialog->Refresh(); // a read may still be running as the window goes
        m_dialog.reset();
        // Right after the reset, with no waiting, the dialog's threads must already be gone and
        // its descriptors closed.
        QCOMPARE(ThreadCount(), threads);
        QCOMPARE(OpenDescriptorCount(), descriptors);
    }
};

// QTEST_MAIN supplies main; the moc include is needed because the Q_OBJECT class lives in this
// .cpp file.
QTEST_MAIN(StatisticsDlgTest)
#include "StatisticsDlgTest.moc"
