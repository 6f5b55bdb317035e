#pragma once

// Private window messages between the parts, as offsets from WM_USER.
// On Qt they travel as posted events of type QEvent::User + the number.
namespace kx {

constexpr int WM_ANSWER_KEY = 1224; // app -> control panel; wParam: key code (13, 0x31..0x36)
constexpr int WM_CURRENT_CHANGED = 1324; // waiting list -> control panel, image panel
constexpr int WM_LOG_TEXT = 1326; // PostLogLine -> event log panel; wParam: malloc'ed line
constexpr int WM_NEW_QUESTION = 1327; // receive thread -> waiting list; wParam: QuestionRecord*
constexpr int WM_QUESTION_GONE = 1328; // -> waiting list; wParam: socket, lParam: QuestionRecord* or 0

} // namespace kx
