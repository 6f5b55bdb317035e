#pragma once

// Private window messages between the parts, as offsets from WM_USER.
// On Qt they travel as posted events of type QEvent::User + the number.
namespace kx {

constexpr int WM_LOG_TEXT = 1326; // PostLogLine -> event log panel; wParam: malloc'ed line

} // namespace kx
