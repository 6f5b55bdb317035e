#pragma once

#include <QMainWindow>

namespace kx {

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

private:
    CKx_faq_serverView* m_view = nullptr;
};

} // namespace kx
