#pragma once

#include <QWidget>

namespace kx {

class CMainFrame;

// The view: the frame's client area, tiled by the four panels it creates and lays out.
// User-interface thread only.
class CKx_faq_serverView : public QWidget {
    Q_OBJECT

public:
    CKx_faq_serverView();
    ~CKx_faq_serverView() override;
    Q_DISABLE_COPY(CKx_faq_serverView)

    // Becomes the frame's client area and creates the panels in the order waiting list,
    // image panel, control panel, event log, publishing each access point before the
    // panel's window exists; then wires them: the control panel's alarms, the answered
    // count in the frame's caption and Escape, which takes back the clicked points.
    bool Create(CMainFrame* frame);

    // Places the panels for a client area of cx x cy pixels; nothing before they exist.
    void LayoutPanels(int cx, int cy);

    // The smallest client size of the frame: the two fixed panels side by side, the control
    // panel's height; empty while those panels do not exist.
    QSize GetMinFrameSize() const;

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace kx
