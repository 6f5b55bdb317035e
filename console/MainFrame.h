#pragma once

#include <QMainWindow>
#include <QPointer>

namespace kx {

class CHelpDlg;
class CKx_faq_serverView;

// The main window: no menu bar, a scrambled caption, the view as its client area, and a
// minimum size that keeps the two fixed panels whole. User-interface thread only.
class CMainFrame : public QMainWindow {
    Q_OBJECT

public:
    CMainFrame();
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

private:
    CKx_faq_serverView* m_view = nullptr;
    QPointer<CHelpDlg> m_help;
};

} // namespace kx
