#include "console/ServerControl.h"

#include "console/ControlPanelDlg.h"
#include "console/ControlSettings.h"
#include "console/Panels.h"
#include "platform/CodePage.h"
#include "relay/LogLine.h"
#include "relay/ServerRun.h"
#include "relay/SplitTarget.h"
#include "relay/ui/MessageNotifier.h"
#include "relay/ui/ScrambleCaption.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>

namespace kx {

namespace {

const CServerControl::ServerOps kRealServer = {&StartServer, &StopServer, &IsServerRunning};
const CServerControl::ServerOps* g_server = &kRealServer;
CServerControl::HostInfoSource g_hostInfoSource = &GetHostInfo;
CServerControl::SplitSetter g_splitSetter = &SetServerSplit;

} // namespace

void CServerControl::SetServerOps(const ServerOps* ops)
{
    g_server = ops ? ops : &kRealServer;
}

void CServerControl::SetHostInfoSource(HostInfoSource source)
{
    g_hostInfoSource = source ? source : &GetHostInfo;
}

void CServerControl::SetSplitSetter(SplitSetter setter)
{
    g_splitSetter = setter ? setter : &SetServerSplit;
}

CServerControl::CServerControl(CPanelDlg& panel, CControlSettings& settings)
    : m_panel(panel)
    , m_settings(settings)
{
}

CServerControl::~CServerControl() = default;

void CServerControl::Connect()
{
    connect(m_panel.Control<QAbstractButton>(CControlPanelDlg::kStartStopId), &QAbstractButton::clicked, this,
        &CServerControl::OnStartStop);
}

void CServerControl::SetCaption(const char* text)
{
    if (auto* button = m_panel.Control<QAbstractButton>(CControlPanelDlg::kStartStopId))
        button->setText(ScrambleCaption(QString::fromUtf8(text)));
}

void CServerControl::FillHostInfo()
{
    HostInfo info;
    if (!g_hostInfoSource(info)) {
        MessageNotifier().ShowMessage(&m_panel, QString::fromUtf8("获取本机信息失败"));
        return;
    }
    QComboBox* addresses = m_settings.AddressList();
    addresses->clear();
    for (const std::string& address : info.addresses)
        addresses->addItem(QString::fromStdString(address));
    // The list keeps the resolver's order, but a first start serves this machine only: a newcomer's
    // local client reaches it, and nothing is offered outside until the operator chooses so.
    const int loopback = addresses->findText(QStringLiteral("127.0.0.1"));
    if (addresses->count() > 0)
        addresses->setCurrentIndex(loopback >= 0 ? loopback : 0);
    m_panel.Control<QLineEdit>(CControlPanelDlg::kHostNameId)
        ->setText(QString::fromStdString(GbkToUtf8(info.hostName)));
}

void CServerControl::LockServerSettings()
{
    for (int id : {CControlPanelDlg::kPortId, CControlPanelDlg::kSplitEnabledId, CControlPanelDlg::kSplitTargetId,
             CControlPanelDlg::kSplitPortId, CControlPanelDlg::kSplitThresholdId, CControlPanelDlg::kAddressListId})
        m_panel.Control(id)->setEnabled(false);
}

void CServerControl::UnlockServerSettings()
{
    for (int id : {CControlPanelDlg::kPortId, CControlPanelDlg::kSplitEnabledId, CControlPanelDlg::kAddressListId})
        m_panel.Control(id)->setEnabled(true);
    m_panel.Control(CControlPanelDlg::kSendId)->setEnabled(false);
    m_settings.UpdateSplitControls();
}

void CServerControl::OnStartStop()
{
    QWidget* button = m_panel.Control(CControlPanelDlg::kStartStopId);
    button->setEnabled(false);
    if (g_server->running()) {
        g_server->stop();
        UnlockServerSettings();
        SetCaption("启动服务器");
        if (CWaitListDlg* waitList = WaitListPanel()) {
            waitList->ClearQuestions();
            waitList->RedrawList();
        }
    } else {
        m_settings.UpdateData(true); // a refused field does not stop the start
        QComboBox* addresses = m_settings.AddressList();
        const int index = addresses->currentIndex();
        bool started = false;
        SplitSettings split;
        if (!m_settings.ReadSplit(split)) {
            // Splitting to a target that cannot be named would lose the overflow: refused.
            PostLogLine("分流设置有误:分流连接数和分流机端口要填整数");
            PostLogLine("创建服务器%s", "失败");
        } else if (index < 0) {
            // No address to listen on (the host lookup failed): refused rather than guessed.
            PostLogLine("创建服务器%s", "失败");
        } else {
            g_splitSetter(split); // the run checks and resolves the target as it starts
            const std::string address = FieldToGbk(addresses->itemText(index), 511);
            started = g_server->start(address.c_str(), static_cast<std::uint16_t>(m_settings.Port() & 0xFFFF)) != 0;
        }
        if (started)
            LockServerSettings();
        SetCaption(started ? "关闭服务器" : "启动服务器");
    }
    button->setEnabled(true);
}

} // namespace kx
