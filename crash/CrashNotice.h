#pragma once

namespace kx {

// What the operator is told after a fault.
extern const char kCrashNoticeText[];

// The command-line option that starts the executable in notice mode (followed by the text).
extern const char kCrashNoticeOption[];

// Call first thing in main(). When the process was started by the crash reporter to tell the
// operator about a fault (argv[1] is kCrashNoticeOption, argv[2] the text), shows the text and returns
// true: main() should then return 0 at once. Otherwise returns false and does nothing.
// show() is called before any application object exists (a Qt caller creates its own QApplication)
// and must return once the operator has closed the notice. When the environment variable
// KX_CRASH_NOTICE_FILE names a file, the text and a line feed are appended to it (UTF-8) instead, so
// that tests can observe the notice without a display; a symbolic link there gets nothing. Main thread, before other
// threads start.
bool HandleCrashNotice(int argc, char** argv, void (*show)(const char* utf8Text));

} // namespace kx
