#pragma once

#include "relay/ui/CWaitListDlg.h"
#include "relay/ui/PanelAccess.h"

namespace kx {

class CImagePanelDlg;
class CControlPanelDlg;
class CEventLogDlg;

// Typed reads of the panel access points (any thread may read; only the user-interface
// thread may call into the panel).
inline CWaitListDlg* WaitListPanel()
{
    return g_waitListPanel.load();
}
CImagePanelDlg* ImagePanel();
CControlPanelDlg* ControlPanel();
CEventLogDlg* EventLogPanel();

} // namespace kx
