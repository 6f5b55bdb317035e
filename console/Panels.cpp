#include "console/Panels.h"

#include "console/ControlPanelDlg.h"
#include "console/EventLogDlg.h"
#include "console/ImagePanelDlg.h"

namespace kx {

CImagePanelDlg* ImagePanel()
{
    return static_cast<CImagePanelDlg*>(g_imagePanel.load());
}

CControlPanelDlg* ControlPanel()
{
    return static_cast<CControlPanelDlg*>(g_controlPanel.load());
}

CEventLogDlg* EventLogPanel()
{
    return static_cast<CEventLogDlg*>(g_eventLogPanel.load());
}

} // namespace kx
