#pragma once

#include "console/AnswerGroup.h"
#include "console/CWaitListDlg.h"
#include "console/ControlPanelDlg.h"
#include "console/EventLogDlg.h"
#include "console/ImagePanelDlg.h"
#include "console/StationSetup.h"
#include "console/WindowDesk.h"

namespace kx::test {

// The panels of the station a test has open (the one CTestStation opened last, else the station
// window of this process), null when none is open. User-interface thread only.
CWaitListDlg* WaitListPanel();
CImagePanelDlg* ImagePanel();
CControlPanelDlg* ControlPanel();
CEventLogDlg* EventLogPanel();
CAnswerGroup* AnswerGroup();
CWindowDesk* Desk();
// Whether the control panel's button says the server runs.
bool ServerRunning();

// A station setup that offers only 127.0.0.1 in the control panel.
StationSetup LoopbackStation();

} // namespace kx::test
