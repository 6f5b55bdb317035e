#pragma once

#include <string>

namespace kx {

// The operator's alarms for a new question. Each runs on a thread of its own that is started and
// then left alone until it ends by itself; alarms started close together overlap.

// Tone and rhythm of the machine alarm: 2 × N cycles of a 523 Hz, 200 ms tone and 500 ms of silence.
inline constexpr int kAlarmToneHz = 523;
inline constexpr int kAlarmToneMs = 200;
inline constexpr int kAlarmPauseMs = 500;

// Starts MachineAlarmThread(seconds) on a new thread and returns at once. A thread that cannot be
// created gives no alarm and no message. Thread contract: any thread.
void StartMachineAlarm(int seconds);

// Starts MusicAlarmThread(path) on a new thread and returns at once. Thread contract: any thread.
void StartMusicAlarm(const std::string& path);

// Body of the machine alarm: returns 0 at once for seconds <= 0, else 1 after the last cycle.
// Thread contract: any thread (blocks for 1.4 s per second asked).
int MachineAlarmThread(int seconds);

// Body of the music alarm: plays the file once from start to end; a missing or unplayable file plays
// nothing and shows nothing. Returns 1. Thread contract: any thread (blocks while playing).
int MusicAlarmThread(const std::string& path);

// Waits until every alarm started so far has ended, or timeoutMs has passed; true when none is left
// running. Used at a clean shutdown (before CSoundOutput::Shutdown) and by tests.
// Thread contract: any thread.
bool WaitForAlarms(unsigned timeoutMs);

} // namespace kx
