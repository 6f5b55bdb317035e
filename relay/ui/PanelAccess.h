#pragma once

#include <atomic>

class QWidget;

namespace kx {

class CWaitListDlg;

// Process-wide access points of the four panels. The view writes each one on the
// user-interface thread right before that panel's window is created; any thread reads them
// without a lock (to post to the panel). Each is cleared again when its panel is destroyed
// (at shutdown), so a panel that is gone is never reached. The console's panel classes live above this library, so
// their access points are plain widgets here; the console casts them back (console/Panels.h).
extern std::atomic<CWaitListDlg*> g_waitListPanel;
extern std::atomic<QWidget*> g_imagePanel;
extern std::atomic<QWidget*> g_controlPanel;
extern std::atomic<QWidget*> g_eventLogPanel;

} // namespace kx
