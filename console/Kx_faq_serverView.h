#pragma once

#include "console/StationSetup.h"

#include <QWidget>
#include <memory>

namespace kx {

class CAnswerKeyFilter;
class CControlPanelDlg;
class CEventLogDlg;
class CImagePanelDlg;
class CJournal;
class CMainFrame;
class CQuestionQueue;
class CServerSwitch;
class CWaitListDlg;
class CWindowDesk;

// The view: the frame's client area, tiled by the four panels it creates, lays out and wires. The
// waiting list, the image panel and the control panel's answer group together are the window's
// desk of the queue: they show the question the desk holds and hand the operator's answers to it.
// User-interface thread only.
class CKx_faq_serverView : public QWidget {
    Q_OBJECT

public:
    // queue: the station's waiting questions; server: what the control panel's button drives; setup:
    // what the panels use of the machine. All outlive the view.
    CKx_faq_serverView(CQuestionQueue& queue, CServerSwitch& server, const StationSetup& setup);
    ~CKx_faq_serverView() override;
    Q_DISABLE_COPY(CKx_faq_serverView)

    // Becomes the frame's client area and creates the panels in the order waiting list, image panel,
    // control panel, event log; then wires them (the desk's question to the three panels that show
    // it, the answers, points and keys to the desk, the alarms, the answered count in the frame's
    // caption, Escape, which takes back the clicked points) and opens the desk.
    bool Create(CMainFrame* frame);

    // The journal saved pictures are noted in (not owned; null: none).
    void SetJournal(CJournal* journal);

    // Places the panels for a client area of cx x cy pixels; nothing before they exist.
    void LayoutPanels(int cx, int cy);

    // The smallest client size of the frame: the two fixed panels side by side, the control
    // panel's height; empty while those panels do not exist.
    QSize GetMinFrameSize() const;

    QSize sizeHint() const override;

    // The panels (null before Create) and the window's desk.
    CWaitListDlg* WaitList() const { return m_waitList; }
    CImagePanelDlg* ImagePanel() const { return m_imagePanel; }
    CControlPanelDlg* ControlPanel() const { return m_controlPanel; }
    CEventLogDlg* EventLog() const { return m_eventLog; }
    CWindowDesk& Desk() const { return *m_desk; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Wire(CMainFrame* frame);

    CQuestionQueue& m_queue;
    CServerSwitch& m_server;
    const StationSetup m_setup;
    std::unique_ptr<CWindowDesk> m_desk;
    // Children of the view.
    CWaitListDlg* m_waitList = nullptr;
    CImagePanelDlg* m_imagePanel = nullptr;
    CControlPanelDlg* m_controlPanel = nullptr;
    CEventLogDlg* m_eventLog = nullptr;
    std::unique_ptr<CAnswerKeyFilter> m_keyFilter;
};

} // namespace kx
