#pragma once

#include "platform/HostInfo.h"
#include "platform/ThreadCheck.h"

#include <QObject>
#include <cstdint>

namespace kx {

class CControlSettings;
class CPanelDlg;
class CServerSwitch;

// The control panel's server start and stop: the local addresses and host name it offers, the
// start/stop button, and the settings it locks while the server runs. A stop is told with
// ServerStopped (the waiting questions are cleared away then). User-interface thread only.
class CServerControl : public QObject {
    Q_OBJECT

public:
    using HostInfoSource = int (*)(HostInfo& info);

    // server: what the button drives; hostInfo: this machine's addresses and name (null: GetHostInfo).
    CServerControl(CPanelDlg& panel, CControlSettings& settings, CServerSwitch& server, HostInfoSource hostInfo);
    ~CServerControl() override;
    Q_DISABLE_COPY(CServerControl)

    // Once the controls exist: the button starts working.
    void Connect();
    // Lists this machine's addresses in the resolver's order and selects 127.0.0.1 when listed (else
    // the first), and shows the machine's name; a failed lookup is shown in a message box and leaves
    // both empty. The settings then select the address chosen last, when it is listed.
    void FillHostInfo();
    // The start/stop button's action: starts or stops the server and locks or unlocks the settings.
    void OnStartStop();
    void LockServerSettings();
    void UnlockServerSettings();

signals:
    // The server stopped through the button.
    void ServerStopped();

private:
    void SetCaption(const char* text);

    CThreadOwner m_uiThread {"user-interface thread"};
    CPanelDlg& m_panel;
    CControlSettings& m_settings;
    CServerSwitch& m_server;
    const HostInfoSource m_hostInfo;
};

} // namespace kx
