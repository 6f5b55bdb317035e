/*
 * Runs the whole console application in-process for end-to-end tests. A file-level pointer marks
 * the CTestStation opened last, and the panel lookups read that station's view; with no open
 * station they fall back to a CMainFrame among the top-level windows. The station installs a
 * loopback-only setup and a recording notifier, and builds a fresh app on Open. It starts and
 * stops the server by typing a port and clicking the start/stop button, as a user would.
 */
#include "TestStation.h"

#include "LoopbackHostInfo.h"
#include "LoopbackSocket.h"
#include "StationPanels.h"
#include "console/Kx_faq_serverApp.h"
#include "console/Kx_faq_serverView.h"
#include "console/MainFrame.h"
#include "relay/ServerRun.h"
#include "relay/ui/ScrambleCaption.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>

namespace kx::test {

namespace {

// The station the panel functions below read: the one opened last.
CTestStation* g_open = nullptr;

// The view of the open test station, else of the station window this process shows (a child
// started through the station's own start-up).
CKx_faq_serverView* OpenView()
{
    if (g_open)
        return g_open->View();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* frame = qobject_cast<CMainFrame*>(window))
            return frame->View();
    }
    return nullptr;
}

} // namespace

CWaitListDlg* WaitListPanel()
{
    return OpenView() ? OpenView()->WaitList() : nullptr;
}

CImagePanelDlg* ImagePanel()
{
    return OpenView() ? OpenView()->ImagePanel() : nullptr;
}

CControlPanelDlg* ControlPanel()
{
    return OpenView() ? OpenView()->ControlPanel() : nullptr;
}

CEventLogDlg* EventLogPanel()
{
    return OpenView() ? OpenView()->EventLog() : nullptr;
}

CAnswerGroup* AnswerGroup()
{
    return ControlPanel() ? ControlPanel()->AnswerGroup() : nullptr;
}

CWindowDesk* Desk()
{
    return OpenView() ? &OpenView()->Desk() : nullptr;
}

bool ServerRunning()
{
    CControlPanelDlg* panel = ControlPanel();
    // The caption is unscrambled and compared with the text the button shows while a server runs.
    return panel
        && UnscrambleCaption(panel->Control<QAbstractButton>(ControlIds::kStartStopId)->text())
        == QString::fromUtf8("关闭服务器");
}

StationSetup LoopbackStation()
{
    StationSetup setup;
    setup.hostInfo = &LoopbackOnlyHostInfo;
    return setup;
}

CTestStation::CTestStation() = default;

CTestStation::~CTestStation()
{
    // The global is cleared only when it points here, so destroying an older station leaves the
    // newer one findable.
    if (g_open == this)
        g_open = nullptr;
}

CKx_faq_serverView* CTestStation::View() const
{
    // The result is null until Open has built an app, and while that app has no main frame.
    return m_app && m_app->MainFrame() ? m_app->MainFrame()->View() : nullptr;
}

bool CTestStation::InstallHooks()
{
    // This fails when the QTemporaryDir could not be made, before any hook is set.
    if (!m_settings.isValid())
        return false;
    m_setup.settingsDirectory = m_settings.path().toStdString();
    m_setup.hostInfo = &LoopbackOnlyHostInfo;
    // Message boxes go to the recorder from here on, until RemoveHooks.
    SetMessageNotifier(&m_notifier);
    return true;
}

void CTestStation::RemoveHooks()
{
    SetMessageNotifier(nullptr);
    m_setup = StationSetup();
}

bool CTestStation::Open()
{
    m_app.reset(); // one station (and one server run) at a time
    m_app = std::make_unique<CKx_faq_serverApp>(m_setup);
    // The pointer is set before InitInstance, so panel lookups made during start-up already find
    // this station.
    g_open = this;
    const bool started = m_app->InitInstance();
    // Messages and questions raised by start-up itself are dropped and confirm is reset, so each
    // test starts with none recorded.
    m_notifier.messages.clear();
    m_notifier.questions.clear();
    m_notifier.confirm = false;
    return started;
}

bool CTestStation::StartServer()
{
    m_port = FreeLoopbackPort();
    if (m_port == 0)
        return false;
    // This needs an open station, because ControlPanel() is used here without a null check.
    ControlPanel()->Control<QLineEdit>(CControlPanelDlg::kPortId)->setText(QString::number(m_port));
    QTest::mouseClick(ControlPanel()->Control(CControlPanelDlg::kStartStopId), Qt::LeftButton);
    // QTest::mouseClick delivers the click before it returns, so IsRunning reflects what the click
    // did.
    return m_app->ServerRun().IsRunning();
}

bool CTestStation::StopServer()
{
    // With no app there can be no server, so this counts as stopped.
    if (!m_app)
        return true;
    if (m_app->ServerRun().IsRunning())
        QTest::mouseClick(ControlPanel()->Control(CControlPanelDlg::kStartStopId), Qt::LeftButton);
    const bool stopped = !m_app->ServerRun().IsRunning();
    // Work posted by stopping is delivered before returning, even when the stop did not succeed.
    Drain();
    return stopped;
}

void CTestStation::Close()
{
    m_app.reset();
}

void CTestStation::Drain()
{
    // The delivery is repeated so that events posted while earlier ones were delivered are
    // delivered too, within four passes.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents();
}

} // namespace kx::test
