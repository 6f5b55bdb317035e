#pragma once

#include "platform/HostInfo.h"

#include <QObject>
#include <cstdint>

namespace kx {

class CControlSettings;
class CPanelDlg;
struct SplitSettings;

// The control panel's server start and stop: the local addresses and host name it offers, the
// start/stop button, and the settings it locks while the server runs. A stop also empties the
// waiting list. User-interface thread only.
class CServerControl : public QObject {
    Q_OBJECT

public:
    // The server run the button drives; replaceable for tests.
    struct ServerOps {
        int (*start)(const char* address, std::uint16_t port);
        int (*stop)();
        bool (*running)();
    };
    using HostInfoSource = int (*)(HostInfo& info);
    // Hands the splitting group to the server run before a start.
    using SplitSetter = void (*)(const SplitSettings& split);

    CServerControl(CPanelDlg& panel, CControlSettings& settings);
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

    // Test seams: the server run and the host lookup (the real ones when null).
    static void SetServerOps(const ServerOps* ops);
    static void SetHostInfoSource(HostInfoSource source);
    static void SetSplitSetter(SplitSetter setter);

private:
    void SetCaption(const char* text);

    CPanelDlg& m_panel;
    CControlSettings& m_settings;
};

} // namespace kx
