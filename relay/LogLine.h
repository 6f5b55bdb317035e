#pragma once

#include <cstddef>

namespace kx {

// Receiver of finished log lines: takes ownership of a malloc'ed, NUL-terminated
// UTF-8 line that already ends in CR LF. Called on the poster's thread; it must only post.
using LogLineSink = void (*)(void* context, char* line);

// Installs (or, with nullptr, removes) the event log's receiver. User-interface thread only.
void SetLogLineSink(LogLineSink sink, void* context);

// printf-style line for the operator's event log. Any thread; never blocks on the panel.
// Lines are UTF-8: wire texts (GBK) must be converted before they are passed in.
// Without a receiver the line is dropped and nothing is allocated. Text beyond
// kMaxLogLineText bytes is cut at a character boundary.
void PostLogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True while a receiver is installed, so that a caller can skip making the arguments of a line
// nobody takes (a converted text). Any thread.
bool LogLineWanted();

constexpr std::size_t kLogLineBuffer = 1024;
constexpr std::size_t kMaxLogLineText = kLogLineBuffer - 3; // room for CR LF and NUL

} // namespace kx
