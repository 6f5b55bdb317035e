#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>

class QChartView;
class QComboBox;
class QGridLayout;
class QLabel;
class QTableWidget;
class QTimer;

namespace kx {

class CStatisticsFeed;
struct StatisticsSnapshot;

// The statistics window: today's and this session's questions per outcome, answer and waiting
// times per request type, answers per hour over 24 hours and the answer-time distribution, read
// from the journal on the feed's thread and refreshed every few seconds while it is shown.
// User-interface thread only.
class CStatisticsDlg : public QDialog {
    Q_OBJECT

public:
    static constexpr int kRefreshMs = 3000;

    // journalPath: the station's journal.sqlite; the session began at sessionStartMs. clock gives
    // the present in ms since the epoch (the system clock when empty).
    CStatisticsDlg(const QString& journalPath, std::int64_t sessionStartMs, std::function<std::int64_t()> clock = {},
        QWidget* parent = nullptr);
    ~CStatisticsDlg() override;
    Q_DISABLE_COPY(CStatisticsDlg)

    // Asks for fresh figures; they are shown when read.
    void Refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The group of question counts by outcome, today and this run, with the count still waiting.
    void BuildCounts(QGridLayout* layout);
    void Show(const StatisticsSnapshot& snapshot);
    void ShowTimes();
    void ShowCharts();

    std::int64_t m_sessionStartMs;
    std::function<std::int64_t()> m_clock;
    std::unique_ptr<StatisticsSnapshot> m_last;
    QLabel* m_status = nullptr;
    QLabel* m_waiting = nullptr;
    QTableWidget* m_counts = nullptr;
    QComboBox* m_range = nullptr;
    QTableWidget* m_times = nullptr;
    QTableWidget* m_desks = nullptr; // answers per desk, of the range the times show
    QChartView* m_hourly = nullptr;
    QChartView* m_distribution = nullptr;
    QTimer* m_timer = nullptr;
    std::unique_ptr<CStatisticsFeed> m_feed; // last: its thread ends before the rest goes
};

} // namespace kx
