#include "console/MainFrame.h"

#include "console/HelpDlg.h"
#include "console/Kx_faq_serverView.h"
#include "console/StatisticsDlg.h"
#include "relay/ui/ScrambleCaption.h"

#include <QShortcut>

namespace kx {

CMainFrame::CMainFrame(CQuestionQueue& queue, CServerSwitch& server, const StationSetup& setup)
    : m_queue(queue)
    , m_server(server)
    , m_setup(setup)
{
    // The framework's document name never goes into the caption; the frame shows no menu.
    setWindowTitle(QString());
}

CMainFrame::~CMainFrame() = default;

QString CMainFrame::TitleText()
{
    return QString::fromUtf8("Kexo答题器") + QStringLiteral(" v24.0");
}

bool CMainFrame::OnCreate()
{
    auto* view = new CKx_faq_serverView(m_queue, m_server, m_setup);
    if (!view->Create(this)) {
        delete view;
        return false;
    }
    // The frame may not be dragged smaller than the two fixed panels; the window system keeps the
    // border opposite the dragged one in place.
    setMinimumSize(view->GetMinFrameSize());
    resize(view->sizeHint());
    setWindowTitle(ScrambleCaption(TitleText()));
    // Help is reachable from every window of the station that is not blocked by a modal box.
    new QShortcut(QKeySequence(Qt::Key_F1), this, this, &CMainFrame::ShowHelp, Qt::ApplicationShortcut);
    new QShortcut(QKeySequence(Qt::Key_F3), this, this, &CMainFrame::ShowStatistics, Qt::ApplicationShortcut);
    return true;
}

CHelpDlg* CMainFrame::Help() const
{
    return m_help;
}

void CMainFrame::ShowHelp()
{
    if (m_help) {
        m_help->raise();
        m_help->activateWindow();
        return;
    }
    m_help = new CHelpDlg(this);
    m_help->setAttribute(Qt::WA_DeleteOnClose);
    m_help->open();
}

void CMainFrame::SetJournal(const QString& journalPath, std::int64_t sessionStartMs)
{
    m_journalPath = journalPath;
    m_sessionStartMs = sessionStartMs;
}

CStatisticsDlg* CMainFrame::Statistics() const
{
    return m_statistics;
}

void CMainFrame::ShowStatistics()
{
    if (m_journalPath.isEmpty())
        return;
    if (m_statistics) {
        m_statistics->show();
        m_statistics->raise();
        m_statistics->activateWindow();
        return;
    }
    // Modeless: the operator keeps answering while it is open; it reads on a thread of its own.
    m_statistics = new CStatisticsDlg(m_journalPath, m_sessionStartMs, {}, this);
    m_statistics->setAttribute(Qt::WA_DeleteOnClose);
    m_statistics->show();
}

} // namespace kx
