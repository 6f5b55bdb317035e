#include "console/Kx_faq_serverView.h"

#include "console/ControlPanelDlg.h"
#include "console/EventLogDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/MainFrame.h"
#include "console/PanelLayout.h"
#include "console/Panels.h"

#include <QListView>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QShortcut>

namespace kx {

CKx_faq_serverView::CKx_faq_serverView() = default;

CKx_faq_serverView::~CKx_faq_serverView() = default;

bool CKx_faq_serverView::Create(CMainFrame* frame)
{
    frame->setCentralWidget(this);
    frame->SetView(this);

    auto* waitList = new CWaitListDlg();
    g_waitListPanel.store(waitList);
    waitList->Create(this);

    auto* imagePanel = new CImagePanelDlg();
    g_imagePanel.store(imagePanel);
    imagePanel->Create(this);

    auto* controlPanel = new CControlPanelDlg();
    g_controlPanel.store(controlPanel);
    controlPanel->Create(this);

    auto* eventLog = new CEventLogDlg();
    g_eventLogPanel.store(eventLog);
    eventLog->Create(this);

    // The waiting list speaks outward through what it is handed and its signal.
    waitList->SetQuestionAlarms(controlPanel);
    connect(waitList, &CWaitListDlg::AnsweredCountChanged, frame,
        [frame](int, const QString& caption) { frame->setWindowTitle(caption); });
    connect(controlPanel, &CControlPanelDlg::StatisticsRequested, frame, &CMainFrame::ShowStatistics);
    // Escape takes back the clicked points, wherever the focus is in this window; another window
    // (a dialog, a list's pop-up) keeps its own Escape.
    new QShortcut(QKeySequence(Qt::Key_Escape), this, imagePanel, &CImagePanelDlg::ClearPoints, Qt::WindowShortcut);

    LayoutPanels(width(), height());
    return true;
}

void CKx_faq_serverView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A minimised window gets no resize, so its panels stay where they are.
    LayoutPanels(event->size().width(), event->size().height());
}

void CKx_faq_serverView::LayoutPanels(int cx, int cy)
{
    CWaitListDlg* waitList = WaitListPanel();
    if (!waitList || waitList->parentWidget() != this)
        return;
    CControlPanelDlg* controlPanel = ControlPanel();
    CImagePanelDlg* imagePanel = ImagePanel();
    CEventLogDlg* eventLog = EventLogPanel();

    const QSize wl = waitList->size();
    const PanelLayout layout = ComputePanelLayout(cx, cy, wl, controlPanel->size());

    waitList->setGeometry(layout.waitList);
    // The list box grows with the panel and keeps its bottom margin.
    if (QListView* list = waitList->ListBox())
        list->resize(list->width(), std::max(0, list->height() + (layout.waitList.height() - wl.height())));

    imagePanel->setGeometry(layout.imagePanel);
    controlPanel->setGeometry(layout.controlPanel);
    if (eventLog) {
        eventLog->setGeometry(layout.eventLog);
        eventLog->Edit()->setGeometry(0, 0, layout.eventLog.width(), layout.eventLog.height());
    }
}

QSize CKx_faq_serverView::GetMinFrameSize() const
{
    const CWaitListDlg* waitList = WaitListPanel();
    const CControlPanelDlg* controlPanel = ControlPanel();
    if (!waitList || !controlPanel)
        return QSize(0, 0);
    return QSize(controlPanel->width() + waitList->width(), controlPanel->height());
}

QSize CKx_faq_serverView::sizeHint() const
{
    // The panels at their template sizes side by side, the event log below the control panel.
    const CWaitListDlg* waitList = WaitListPanel();
    const CImagePanelDlg* imagePanel = ImagePanel();
    const CControlPanelDlg* controlPanel = ControlPanel();
    const CEventLogDlg* eventLog = EventLogPanel();
    if (!waitList || !imagePanel || !controlPanel || !eventLog)
        return QWidget::sizeHint();
    const QSize cp = controlPanel->TemplateSize();
    const int width = waitList->TemplateSize().width() + imagePanel->TemplateSize().width() + cp.width();
    const int height = std::max({waitList->TemplateSize().height(), imagePanel->TemplateSize().height(),
        cp.height() + eventLog->TemplateSize().height()});
    return QSize(width, height);
}

} // namespace kx
