#include "console/ServerControl.h"

#include "console/ControlIds.h"
#include "console/ControlSettings.h"
#include "platform/CodePage.h"
#include "relay/LogLine.h"
#include "relay/ServerSwitch.h"
#include "relay/SplitTarget.h"
#include "relay/ui/MessageNotifier.h"
#include "relay/ui/PanelDlg.h"
#include "relay/ui/ScrambleCaption.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>

namespace kx {

CServerControl::CServerControl(
    CPanelDlg& panel, CControlSettings& settings, CServerSwitch& server, HostInfoSource hostInfo)
    : m_panel(panel)
    , m_settings(settings)
    , m_server(server)
    , m_hostInfo(hostInfo ? hostInfo : &GetHostInfo)
{
}

CServerControl::~CServerControl() = default;

void CServerControl::Connect()
{
    m_uiThread.AssertCurrent();
    connect(m_panel.Control<QAbstractButton>(ControlIds::kStartStopId), &QAbstractButton::clicked, this,
        &CServerControl::OnStartStop);
}

void CServerControl::SetCaption(const char* text)
{
    if (auto* button = m_panel.Control<QAbstractButton>(ControlIds::kStartStopId))
        button->setText(ScrambleCaption(QString::fromUtf8(text)));
}

void CServerControl::FillHostInfo()
{
    m_uiThread.AssertCurrent();
    HostInfo info;
    if (!m_hostInfo(info)) {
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
    m_panel.Control<QLineEdit>(ControlIds::kHostNameId)->setText(QString::fromStdString(GbkToUtf8(info.hostName)));
}

void CServerControl::LockServerSettings()
{
    m_uiThread.AssertCurrent();
    for (int id : {ControlIds::kPortId, ControlIds::kSplitEnabledId, ControlIds::kSplitTargetId,
             ControlIds::kSplitPortId, ControlIds::kSplitThresholdId, ControlIds::kAddressListId,
             ControlIds::kPoolEnabledId, ControlIds::kPoolHostId, ControlIds::kPoolPortId, ControlIds::kPoolNameId,
             ControlIds::kStationNameId, ControlIds::kPoolClaimId})
        m_panel.Control(id)->setEnabled(false);
}

void CServerControl::UnlockServerSettings()
{
    m_uiThread.AssertCurrent();
    for (int id :
        {ControlIds::kPortId, ControlIds::kSplitEnabledId, ControlIds::kAddressListId, ControlIds::kPoolEnabledId})
        m_panel.Control(id)->setEnabled(true);
    m_panel.Control(ControlIds::kSendId)->setEnabled(false);
    m_settings.UpdateSplitControls();
    m_settings.UpdatePoolControls();
}

void CServerControl::OnStartStop()
{
    m_uiThread.AssertCurrent();
    QWidget* button = m_panel.Control(ControlIds::kStartStopId);
    button->setEnabled(false);
    if (m_server.IsRunning()) {
        m_server.Stop();
        UnlockServerSettings();
        SetCaption("启动服务器");
        emit ServerStopped();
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
            m_server.SetSplit(split); // the run checks and resolves the target as it starts
            const std::string address = FieldToGbk(addresses->itemText(index), 511);
            started = m_server.Start(address.c_str(), static_cast<std::uint16_t>(m_settings.Port() & 0xFFFF)) != 0;
        }
        if (started)
            LockServerSettings();
        SetCaption(started ? "关闭服务器" : "启动服务器");
    }
    button->setEnabled(true);
}

} // namespace kx
