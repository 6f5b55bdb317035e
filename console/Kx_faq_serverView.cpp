#include "console/Kx_faq_serverView.h"

#include "console/AnswerGroup.h"
#include "console/AnswerKeyFilter.h"
#include "console/CWaitListDlg.h"
#include "console/ControlPanelDlg.h"
#include "console/EventLogDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/MainFrame.h"
#include "console/PanelLayout.h"
#include "console/WindowDesk.h"
#include "queue/QuestionQueue.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QShortcut>

namespace kx {

CKx_faq_serverView::CKx_faq_serverView(CQuestionQueue& queue, CServerSwitch& server, const StationSetup& setup)
    : m_queue(queue)
    , m_server(server)
    , m_setup(setup)
    , m_desk(std::make_unique<CWindowDesk>(queue))
{
}

CKx_faq_serverView::~CKx_faq_serverView()
{
    if (m_keyFilter && qApp)
        qApp->removeEventFilter(m_keyFilter.get());
    // The desk leaves the queue before the panels that show its question go.
    m_desk.reset();
}

bool CKx_faq_serverView::Create(CMainFrame* frame)
{
    frame->setCentralWidget(this);
    frame->SetView(this);

    m_waitList = new CWaitListDlg(m_queue);
    m_waitList->Create(this);
    m_imagePanel = new CImagePanelDlg(m_setup);
    m_imagePanel->Create(this);
    m_controlPanel = new CControlPanelDlg(m_server, m_setup);
    m_controlPanel->Create(this);
    m_eventLog = new CEventLogDlg();
    m_eventLog->Create(this);

    Wire(frame);
    LayoutPanels(width(), height());
    m_desk->Open();
    return true;
}

void CKx_faq_serverView::Wire(CMainFrame* frame)
{
    CWindowDesk* desk = m_desk.get();
    CAnswerGroup* group = m_controlPanel->AnswerGroup();
    // The question the desk holds is the one the three panels show.
    connect(desk, &CWindowDesk::CurrentChanged, m_waitList, &CWaitListDlg::ShowQuestion);
    connect(desk, &CWindowDesk::CurrentChanged, group, &CAnswerGroup::ShowQuestion);
    connect(desk, &CWindowDesk::CurrentChanged, m_imagePanel, &CImagePanelDlg::ShowQuestion);
    connect(desk, &CWindowDesk::CurrentWithdrawn, group, &CAnswerGroup::Withdraw);
    // The next question's picture is made ready while the operator answers this one.
    connect(desk, &CWindowDesk::UpcomingChanged, m_imagePanel, &CImagePanelDlg::Prefetch);
    // The operator's wishes go to the desk.
    connect(m_waitList, &CWaitListDlg::RowChosen, desk, [this, desk](QuestionId id) {
        if (!desk->Choose(id))
            m_waitList->ShowQuestion(desk->Current());
    });
    connect(group, &CAnswerGroup::AnswerReady, desk,
        [desk](QuestionId id, const std::string& answerGbk) { desk->Answer(id, answerGbk); });
    connect(m_imagePanel, &CImagePanelDlg::PointChosen, group,
        [this, group](QuestionId id, const QByteArray& text, bool doubleClick) {
            m_imagePanel->PointTaken(group->TakePoint(id, text, doubleClick));
        });
    m_keyFilter = std::make_unique<CAnswerKeyFilter>(group->Edit());
    connect(m_keyFilter.get(), &CAnswerKeyFilter::AnswerKey, group, &CAnswerGroup::OnAnswerKey);
    connect(m_keyFilter.get(), &CAnswerKeyFilter::SkipKey, desk, &CWindowDesk::Skip);
    connect(m_keyFilter.get(), &CAnswerKeyFilter::RejectKey, desk, [this, desk] { desk->Reject(m_waitList); });
    qApp->installEventFilter(m_keyFilter.get());

    m_waitList->SetQuestionAlarms(m_controlPanel);
    m_imagePanel->SetPictureSettings(m_controlPanel);
    connect(desk, &CWindowDesk::AnsweredCountChanged, frame,
        [frame](int, const QString& caption) { frame->setWindowTitle(caption); });
    connect(m_controlPanel, &CControlPanelDlg::StatisticsRequested, frame, &CMainFrame::ShowStatistics);
    // A stop clears the questions away; they were the stopped server's.
    connect(&m_controlPanel->ServerControl(), &CServerControl::ServerStopped, this, [this] {
        m_queue.Clear();
        m_waitList->RedrawList();
    });
    // Escape takes back the clicked points, wherever the focus is in this window; another window
    // (a dialog, a list's pop-up) keeps its own Escape.
    new QShortcut(
        QKeySequence(Qt::Key_Escape), this, this,
        [this, group] {
            group->ClearPoints();
            m_imagePanel->ClearPoints();
        },
        Qt::WindowShortcut);
}

void CKx_faq_serverView::SetJournal(CJournal* journal)
{
    if (m_imagePanel)
        m_imagePanel->SetJournal(journal);
}

void CKx_faq_serverView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A minimised window gets no resize, so its panels stay where they are.
    LayoutPanels(event->size().width(), event->size().height());
}

void CKx_faq_serverView::LayoutPanels(int cx, int cy)
{
    if (!m_waitList || !m_eventLog)
        return;
    const QSize wl = m_waitList->size();
    const PanelLayout layout = ComputePanelLayout(cx, cy, wl, m_controlPanel->size());

    m_waitList->setGeometry(layout.waitList);
    // The list box grows with the panel and keeps its bottom margin.
    if (QListView* list = m_waitList->ListBox())
        list->resize(list->width(), std::max(0, list->height() + (layout.waitList.height() - wl.height())));

    m_imagePanel->setGeometry(layout.imagePanel);
    m_controlPanel->setGeometry(layout.controlPanel);
    m_eventLog->setGeometry(layout.eventLog);
    m_eventLog->Edit()->setGeometry(0, 0, layout.eventLog.width(), layout.eventLog.height());
}

QSize CKx_faq_serverView::GetMinFrameSize() const
{
    if (!m_waitList || !m_controlPanel)
        return QSize(0, 0);
    return QSize(m_controlPanel->width() + m_waitList->width(), m_controlPanel->height());
}

QSize CKx_faq_serverView::sizeHint() const
{
    // The panels at their template sizes side by side, the event log below the control panel.
    if (!m_waitList || !m_eventLog)
        return QWidget::sizeHint();
    const QSize cp = m_controlPanel->TemplateSize();
    const int width = m_waitList->TemplateSize().width() + m_imagePanel->TemplateSize().width() + cp.width();
    const int height = std::max({m_waitList->TemplateSize().height(), m_imagePanel->TemplateSize().height(),
        cp.height() + m_eventLog->TemplateSize().height()});
    return QSize(width, height);
}

} // namespace kx
