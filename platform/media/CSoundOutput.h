#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct Mix_Chunk;

namespace kx {

// The process's sound output: SDL audio and SDL_mixer, opened on first use. When no audio device can
// be opened, every playback plays nothing, silently. Sounds may overlap: each one plays on a mixer
// channel of its own, and each call returns when its sound has ended.
class CSoundOutput {
public:
    // Mixer channels: room for many overlapping alarms.
    static constexpr int kChannels = 64;
    static constexpr int kSampleRate = 48000;

    // Thread contract: any thread. The object lives until the process ends.
    static CSoundOutput& Instance();

    CSoundOutput(const CSoundOutput&) = delete;
    CSoundOutput& operator=(const CSoundOutput&) = delete;

    // Plays a sine tone and returns when it has ended. Without audio it waits the same time, so a
    // caller's rhythm does not change. Non-positive values play nothing. Thread contract: any thread.
    void Beep(int frequencyHz, int durationMs);

    // Plays a sound file (mp3, wav, ogg, ...) once from its start and returns when it has ended.
    // Returns false at once when nothing could be played: no audio, a missing or unreadable file.
    // Thread contract: any thread.
    bool PlayFile(const std::string& path);

    // Opens the output if not yet tried; true when a device is open. Thread contract: any thread.
    bool IsAvailable();

    // Closes the device and SDL so that nothing of it stays running; the next use opens it again.
    // Call only when no playback is running (after WaitForAlarms). Thread contract: any thread.
    void Shutdown();

private:
    CSoundOutput() = default;

    bool EnsureOpen();
    // Reserves a free mixer channel for the caller; -1 when all are busy.
    int ReserveChannel();
    void ReleaseChannel(int channel);
    // Starts `chunk` on a reserved channel and waits until the mixer reports it finished.
    bool PlayAndWait(int channel, Mix_Chunk* chunk);
    static void OnChannelFinished(int channel);

    enum class State { NotTried, Open, Failed };
    std::mutex m_openMutex;
    State m_state = State::NotTried; // guarded by m_openMutex

    // Taken by the mixer's callback on the audio thread: never call into SDL while holding it.
    std::mutex m_channelMutex;
    std::condition_variable m_channelDone;
    std::vector<char> m_reserved; // guarded by m_channelMutex; one per channel
    std::vector<char> m_finished; // guarded by m_channelMutex; one per channel
};

} // namespace kx
