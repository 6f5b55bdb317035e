#pragma once

#include <memory>

class QMessageBox;

namespace kx {

// The box that tells the operator about a fault: no caption of its own (the platform's default
// caption shows), no icon, one OK button and the notice text. Needs a QApplication. User-interface
// thread only.
std::unique_ptr<QMessageBox> MakeCrashNoticeBox(const char* utf8Text);

// The notice process's whole showing: its own QApplication and the box, until the operator closes
// it. Main thread, while no QApplication exists.
void ShowCrashNoticeBox(const char* utf8Text);

} // namespace kx
