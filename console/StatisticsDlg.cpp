#include "console/StatisticsDlg.h"

#include "journal/JournalTime.h"
#include "journal/StatisticsFeed.h"
#include "relay/RequestType.h"
#include "relay/ui/DialogTemplate.h"
#include "relay/ui/GroupBox.h"
#include "relay/ui/ScrambleCaption.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>

namespace kx {

namespace {

// Row captions of the counts table, in JournalOutcome order, then the total.
constexpr const char* kOutcomeCaptions[kJournalOutcomeCount]
    = {"已回答", "客户端离开", "已拒绝", "发送失败", "已停止", "已转发"};

QString Caption(const char* utf8)
{
    return ScrambleCaption(QString::fromUtf8(utf8));
}

QStringList Captions(std::initializer_list<const char*> texts)
{
    QStringList list;
    for (const char* text : texts)
        list << Caption(text);
    return list;
}

// Milliseconds as seconds with one decimal; "-" when there are no values.
QString Seconds(const TimeSummary& summary, std::int64_t ms)
{
    return summary.count ? QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) : QStringLiteral("-");
}

void SetCell(QTableWidget* table, int row, int column, const QString& text)
{
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem();
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(row, column, item);
    }
    item->setText(text);
}

QTableWidget* MakeTable(const char* name, const QStringList& columns, QWidget* parent)
{
    auto* table = new QTableWidget(0, static_cast<int>(columns.size()), parent);
    table->setObjectName(QString::fromLatin1(name));
    table->setHorizontalHeaderLabels(columns);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    return table;
}

QChartView* MakeChart(const char* name, const char* title, QWidget* parent)
{
    auto* chart = new QChart();
    chart->setTitle(Caption(title));
    chart->setAnimationOptions(QChart::NoAnimation);
    auto* view = new QChartView(chart, parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(220);
    return view;
}

// A frame with its (scrambled) caption holding a column of controls.
QVBoxLayout* MakeGroup(const char* caption, QWidget* parent, QGridLayout* into, int row, int column)
{
    auto* box = new CGroupBox(Caption(caption), parent);
    auto* layout = new QVBoxLayout(box);
    const int margin = box->fontMetrics().averageCharWidth();
    layout->setContentsMargins(margin, box->fontMetrics().height() + margin / 2, margin, margin);
    into->addWidget(box, row, column);
    return layout;
}

// Whole counts: a step of 1, 2 or 5 times a power of ten, at most eight steps to the top.
std::int64_t CountStep(std::int64_t highest)
{
    for (std::int64_t power = 1;; power *= 10) {
        for (std::int64_t step : {power, 2 * power, 5 * power}) {
            if (highest <= step * 8)
                return step;
        }
    }
}

// Puts series on the chart with the given categories below it (at labelAngle) and a count axis
// beside it.
void ShowBars(QChart* chart, QBarSeries* series, const QStringList& categories, int labelAngle, std::int64_t highest)
{
    chart->removeAllSeries();
    for (QAbstractAxis* axis : chart->axes()) {
        chart->removeAxis(axis);
        delete axis;
    }
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis();
    x->append(categories);
    x->setLabelsAngle(labelAngle);
    x->setTruncateLabels(false);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    auto* y = new QValueAxis();
    const std::int64_t step = CountStep(highest);
    y->setLabelFormat(QStringLiteral("%d"));
    y->setTickType(QValueAxis::TicksDynamic);
    y->setTickAnchor(0);
    y->setTickInterval(static_cast<double>(step));
    y->setRange(0, static_cast<double>(std::max<std::int64_t>((highest + step - 1) / step, 1) * step));
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    chart->legend()->setVisible(series->count() > 1);
}

} // namespace

CStatisticsDlg::CStatisticsDlg(
    const QString& journalPath, std::int64_t sessionStartMs, std::function<std::int64_t()> clock, QWidget* parent)
    : QDialog(parent)
    , m_sessionStartMs(sessionStartMs)
    , m_clock(clock ? std::move(clock) : std::function<std::int64_t()>(JournalNowMs))
{
    setObjectName(QStringLiteral("statistics"));
    setFont(ConsoleFont());
    setWindowTitle(Caption("答题统计"));
    resize(1000, 760);

    auto* layout = new QGridLayout(this);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    layout->addWidget(m_status, 0, 0, 1, 2);

    BuildCounts(layout);

    QVBoxLayout* timesLayout = MakeGroup("各题型用时（秒，中位数与第90百分位）", this, layout, 1, 1);
    QWidget* timesBox = timesLayout->parentWidget();
    m_range = new QComboBox(timesBox);
    m_range->setObjectName(QStringLiteral("range"));
    m_range->addItems(Captions({"今天", "本次运行"}));
    timesLayout->addWidget(m_range);
    m_times = MakeTable("times", Captions({"已答", "答题中位数", "答题P90", "等待中位数", "等待P90"}), timesBox);
    timesLayout->addWidget(m_times);
    // Who answered: the window, browsers' operators, the stations of a pool.
    m_desks = MakeTable("desks", Captions({"各台已答"}), timesBox);
    timesLayout->addWidget(m_desks);

    m_hourly = MakeChart("hourly", "最近24小时每小时答题数", this);
    layout->addWidget(m_hourly, 2, 0);
    m_distribution = MakeChart("distribution", "答题用时分布（秒）", this);
    layout->addWidget(m_distribution, 2, 1);
    layout->setRowStretch(2, 1);

    connect(m_range, &QComboBox::currentIndexChanged, this, [this] {
        ShowTimes();
        ShowCharts();
    });
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("refresh"));
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &CStatisticsDlg::Refresh);

    // The snapshot is read on the feed's thread and shown here; one that arrives after this window
    // is gone is dropped with its posted call.
    m_feed = std::make_unique<CStatisticsFeed>(journalPath.toStdString(), [this](StatisticsSnapshot snapshot) {
        QMetaObject::invokeMethod(
            this, [this, snapshot = std::move(snapshot)] { Show(snapshot); }, Qt::QueuedConnection);
    });
}

CStatisticsDlg::~CStatisticsDlg() = default;

void CStatisticsDlg::BuildCounts(QGridLayout* layout)
{
    QVBoxLayout* countsLayout = MakeGroup("题目数", this, layout, 1, 0);
    QWidget* countsBox = countsLayout->parentWidget();
    m_counts = MakeTable("counts", Captions({"今天", "本次运行"}), countsBox);
    m_counts->setRowCount(static_cast<int>(kJournalOutcomeCount) + 1);
    QStringList rows;
    for (const char* caption : kOutcomeCaptions)
        rows << Caption(caption);
    rows << Caption("合计");
    m_counts->setVerticalHeaderLabels(rows);
    countsLayout->addWidget(m_counts);
    m_waiting = new QLabel(countsBox);
    m_waiting->setObjectName(QStringLiteral("waiting"));
    countsLayout->addWidget(m_waiting);
}

void CStatisticsDlg::Refresh()
{
    m_feed->Request(m_clock(), m_sessionStartMs);
}

void CStatisticsDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    Refresh();
    m_timer->start();
}

void CStatisticsDlg::hideEvent(QHideEvent* event)
{
    m_timer->stop();
    QDialog::hideEvent(event);
}

void CStatisticsDlg::Show(const StatisticsSnapshot& snapshot)
{
    m_last = std::make_unique<StatisticsSnapshot>(snapshot);
    switch (snapshot.status) {
    case JournalReadStatus::Ok:
        m_status->setText(ScrambleCaption(
            QString::fromUtf8("更新于 %1")
                .arg(QDateTime::fromMSecsSinceEpoch(snapshot.nowMs).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))));
        break;
    case JournalReadStatus::Missing:
        m_status->setText(Caption("还没有答题记录（journal.sqlite）"));
        break;
    default:
        m_status->setText(
            ScrambleCaption(QString::fromUtf8("无法读取答题记录：%1").arg(QString::fromStdString(snapshot.error))));
        break;
    }
    for (std::size_t i = 0; i < kJournalOutcomeCount; ++i) {
        const auto outcome = static_cast<JournalOutcome>(i);
        SetCell(m_counts, static_cast<int>(i), 0, QString::number(snapshot.today.counts[outcome]));
        SetCell(m_counts, static_cast<int>(i), 1, QString::number(snapshot.session.counts[outcome]));
    }
    SetCell(m_counts, static_cast<int>(kJournalOutcomeCount), 0, QString::number(snapshot.today.counts.Total()));
    SetCell(m_counts, static_cast<int>(kJournalOutcomeCount), 1, QString::number(snapshot.session.counts.Total()));
    m_waiting->setText(ScrambleCaption(QString::fromUtf8("等待中：%1").arg(snapshot.today.waiting)));
    ShowTimes();
    ShowCharts();
}

void CStatisticsDlg::ShowTimes()
{
    if (!m_last)
        return;
    const JournalFigures& figures = m_range->currentIndex() == 1 ? m_last->session : m_last->today;
    const int rows = static_cast<int>(figures.types.size());
    if (m_times->rowCount() != rows)
        m_times->setRowCount(rows);
    QStringList names;
    for (int row = 0; row < rows; ++row) {
        const TypeFigures& type = figures.types[static_cast<std::size_t>(row)];
        names << ScrambleCaption(QString::fromStdString(RequestTypeName(type.type)));
        SetCell(m_times, row, 0, QString::number(type.answered));
        SetCell(m_times, row, 1, Seconds(type.answerTime, type.answerTime.medianMs));
        SetCell(m_times, row, 2, Seconds(type.answerTime, type.answerTime.p90Ms));
        SetCell(m_times, row, 3, Seconds(type.waitTime, type.waitTime.medianMs));
        SetCell(m_times, row, 4, Seconds(type.waitTime, type.waitTime.p90Ms));
    }
    m_times->setVerticalHeaderLabels(names);

    const int desks = static_cast<int>(figures.desks.size());
    if (m_desks->rowCount() != desks)
        m_desks->setRowCount(desks);
    QStringList deskNames;
    for (int row = 0; row < desks; ++row) {
        const DeskAnswers& desk = figures.desks[static_cast<std::size_t>(row)];
        deskNames << ScrambleCaption(QString::fromStdString(desk.desk));
        SetCell(m_desks, row, 0, QString::number(desk.answered));
    }
    m_desks->setVerticalHeaderLabels(deskNames);
}

void CStatisticsDlg::ShowCharts()
{
    if (!m_last)
        return;
    const HourlyAnswers& hourly = m_last->today.hourly;
    auto* perHour = new QBarSet(Caption("答题数"));
    QStringList hours;
    std::int64_t highest = 0;
    for (std::size_t i = 0; i < kHourSlots; ++i) {
        const std::int64_t start = hourly.firstHourMs + static_cast<std::int64_t>(i) * kMsPerHour;
        hours << QDateTime::fromMSecsSinceEpoch(start).toString(QStringLiteral("HH"));
        *perHour << static_cast<double>(hourly.answers[i]);
        highest = std::max(highest, hourly.answers[i]);
    }
    auto* hourSeries = new QBarSeries();
    hourSeries->append(perHour);
    ShowBars(m_hourly->chart(), hourSeries, hours, -90, highest);

    const JournalFigures& figures = m_range->currentIndex() == 1 ? m_last->session : m_last->today;
    auto* typeSeries = new QBarSeries();
    highest = 0;
    for (const TypeFigures& type : figures.types) {
        auto* set = new QBarSet(ScrambleCaption(QString::fromStdString(RequestTypeName(type.type))));
        for (std::int64_t count : type.answerTimeBuckets) {
            *set << static_cast<double>(count);
            highest = std::max(highest, count);
        }
        typeSeries->append(set);
    }
    QStringList buckets;
    for (std::size_t b = 0; b < kAnswerTimeBuckets; ++b)
        buckets << QString::fromStdString(AnswerTimeBucketLabel(b));
    ShowBars(m_distribution->chart(), typeSeries, buckets, -45, highest);
}

} // namespace kx
