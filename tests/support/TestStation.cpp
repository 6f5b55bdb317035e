#include "TestStation.h"

#include "LoopbackHostInfo.h"
#include "LoopbackSocket.h"
#include "console/ControlPanelDlg.h"
#include "console/Kx_faq_serverApp.h"
#include "console/Panels.h"
#include "relay/ServerRun.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QTest>

namespace kx::test {

CTestStation::CTestStation() = default;

CTestStation::~CTestStation() = default;

bool CTestStation::InstallHooks()
{
    if (!m_settings.isValid())
        return false;
    CControlPanelDlg::SetSettingsDirectory(m_settings.path().toStdString());
    CControlPanelDlg::SetHostInfoSource(&LoopbackOnlyHostInfo);
    SetMessageNotifier(&m_notifier);
    return true;
}

void CTestStation::RemoveHooks()
{
    SetMessageNotifier(nullptr);
    CControlPanelDlg::SetHostInfoSource(nullptr);
    CControlPanelDlg::SetSettingsDirectory("");
}

bool CTestStation::Open()
{
    m_app.reset(); // one station (and one server run) at a time
    m_app = std::make_unique<CKx_faq_serverApp>();
    const bool started = m_app->InitInstance();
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
    ControlPanel()->Control<QLineEdit>(CControlPanelDlg::kPortId)->setText(QString::number(m_port));
    QTest::mouseClick(ControlPanel()->Control(CControlPanelDlg::kStartStopId), Qt::LeftButton);
    return IsServerRunning();
}

bool CTestStation::StopServer()
{
    if (IsServerRunning())
        QTest::mouseClick(ControlPanel()->Control(CControlPanelDlg::kStartStopId), Qt::LeftButton);
    const bool stopped = !IsServerRunning();
    Drain();
    return stopped;
}

void CTestStation::Close()
{
    m_app.reset();
}

void CTestStation::Drain()
{
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents();
}

} // namespace kx::test
