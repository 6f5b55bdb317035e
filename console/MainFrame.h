#pragma once

#include "console/StationSetup.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <cstdint>

namespace kx {

class CHelpDlg;
class CKx_faq_serverView;
class CQuestionQueue;
class CServerSwitch;
class CStatisticsDlg;

// The main window: no menu bar, a scrambled caption, the view as its client area, and a
// minimum size that keeps the two fixed panels whole. User-interface thread only.
class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    // What the view is made with (see CKx_faq_serverView); all outlive the frame.
    CMainFrame(CQuestionQueue& queue, CServerSwitch& server, const StationSetup& setup);
    ~CMainFrame() override;
    Q_DISABLE_COPY(CMainFrame)

    // Creates the view (and so the panels), then sets the caption. false when the view
    // could not be created.
    bool OnCreate();

    // The view, null until its window exists.
    CKx_faq_serverView* View() const { return m_view; }
    void SetView(CKx_faq_serverView* view) { m_view = view; }

    // The caption before scrambling.
    static QString TitleText();

    // F1: opens the overview of keys and clicks (window-modal), or raises the one already open.
    void ShowHelp();
    // The overview while it is open.
    CHelpDlg* Help() const;

    // The answer journal the statistics window reads, and when this session began (ms since the
    // epoch). Set by the application once the journal exists.
    void SetJournal(const QString& journalPath, std::int64_t sessionStartMs);
    // F3 and the control panel's button: opens the statistics window, or raises the one already
    // open; nothing before the journal is set.
    void ShowStatistics();
    // The statistics window while it is open.
    CStatisticsDlg* Statistics() const;

private:
    CQuestionQueue& m_queue;
    CServerSwitch& m_server;
    const StationSetup m_setup;
    CKx_faq_serverView* m_view = nullptr;
    QPointer<CHelpDlg> m_help;
    QString m_journalPath;
    std::int64_t m_sessionStartMs = 0;
    QPointer<CStatisticsDlg> m_statistics;
};

} // namespace kx
