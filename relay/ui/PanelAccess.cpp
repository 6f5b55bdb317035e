/*
 * Defines the four panel access points, each null until the view publishes its panel.
 */
#include "relay/ui/PanelAccess.h"

namespace kx {

std::atomic<CWaitListDlg*> g_waitListPanel {nullptr};
std::atomic<QWidget*> g_imagePanel {nullptr};
std::atomic<QWidget*> g_controlPanel {nullptr};
std::atomic<QWidget*> g_eventLogPanel {nullptr};

} // namespace kx
