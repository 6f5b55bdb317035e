#include "platform/media/CSoundOutput.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>

namespace kx {

namespace {

constexpr int kOutputChannels = 2; // stereo
// 960 frames at 48 kHz is 20 ms: short enough for prompt alarms, long enough not to starve.
constexpr int kFramesPerBuffer = 960;
// Peak of a generated tone (of 32767): several overlapping alarms still stay clear of clipping.
constexpr double kToneAmplitude = 8000.0;
// Fade in and out so a tone starts and stops without a click.
constexpr int kToneRampMs = 5;
// A sound that has not ended this long after its own length is taken as stuck and stopped.
constexpr auto kPlaybackSlack = std::chrono::seconds(5);

std::vector<std::int16_t> MakeTone(int frequencyHz, int durationMs)
{
    const std::size_t frames = std::size_t(CSoundOutput::kSampleRate) * std::size_t(durationMs) / 1000;
    const std::size_t ramp = std::size_t(CSoundOutput::kSampleRate) * kToneRampMs / 1000;
    std::vector<std::int16_t> samples(frames * kOutputChannels);
    const double step = 2.0 * std::numbers::pi * frequencyHz / CSoundOutput::kSampleRate;
    for (std::size_t i = 0; i < frames; ++i) {
        double gain = 1.0;
        if (i < ramp) {
            gain = double(i) / double(ramp);
        } else if (frames - i <= ramp) {
            gain = double(frames - i - 1) / double(ramp);
        }
        const auto value = static_cast<std::int16_t>(std::lround(kToneAmplitude * gain * std::sin(step * double(i))));
        for (int c = 0; c < kOutputChannels; ++c) {
            samples[i * kOutputChannels + c] = value;
        }
    }
    return samples;
}

// SDL keeps a per-thread error text that it frees only for threads it created itself; alarm threads are
// ours, so each public call frees it on the way out.
struct CSdlThreadStateGuard {
    CSdlThreadStateGuard() = default;
    CSdlThreadStateGuard(const CSdlThreadStateGuard&) = delete;
    CSdlThreadStateGuard& operator=(const CSdlThreadStateGuard&) = delete;
    ~CSdlThreadStateGuard() { SDL_TLSCleanup(); }
};

std::chrono::milliseconds ChunkLength(const Mix_Chunk& chunk)
{
    constexpr std::uint64_t bytesPerSecond = std::uint64_t(CSoundOutput::kSampleRate) * kOutputChannels * 2;
    return std::chrono::milliseconds(std::uint64_t(chunk.alen) * 1000 / bytesPerSecond);
}

} // namespace

CSoundOutput& CSoundOutput::Instance()
{
    // Never destroyed: alarm threads may still be playing while the process exits.
    static CSoundOutput* instance = new CSoundOutput;
    return *instance;
}

bool CSoundOutput::EnsureOpen()
{
    std::lock_guard lock(m_openMutex);
    if (m_state != State::NotTried) {
        return m_state == State::Open;
    }
    m_state = State::Failed;
    // SDL would otherwise take over SIGINT and SIGTERM for its own quit event, which nobody here reads.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return false;
    }
    // Without the mp3 decoder, mp3 files fail to load and so play nothing, like any unplayable file.
    Mix_Init(MIX_INIT_MP3);
    // No format changes allowed: SDL converts for the device, so generated tones can assume this format.
    if (Mix_OpenAudioDevice(kSampleRate, AUDIO_S16SYS, kOutputChannels, kFramesPerBuffer, nullptr, 0) != 0) {
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        SDL_Quit();
        return false;
    }
    {
        std::lock_guard channelLock(m_channelMutex);
        m_reserved.assign(kChannels, 0);
        m_finished.assign(kChannels, 0);
    }
    Mix_AllocateChannels(kChannels);
    Mix_ChannelFinished(&CSoundOutput::OnChannelFinished);
    m_state = State::Open;
    return true;
}

bool CSoundOutput::IsAvailable()
{
    const CSdlThreadStateGuard sdlThreadState;
    return EnsureOpen();
}

void CSoundOutput::Shutdown()
{
    const CSdlThreadStateGuard sdlThreadState;
    std::lock_guard lock(m_openMutex);
    if (m_state == State::Open) {
        Mix_ChannelFinished(nullptr);
        Mix_HaltChannel(-1);
        Mix_CloseAudio();
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        SDL_Quit();
    }
    m_state = State::NotTried;
}

void CSoundOutput::OnChannelFinished(int channel)
{
    CSoundOutput& self = Instance();
    std::lock_guard lock(self.m_channelMutex);
    if (channel >= 0 && std::size_t(channel) < self.m_finished.size()) {
        self.m_finished[std::size_t(channel)] = 1;
        self.m_channelDone.notify_all();
    }
}

int CSoundOutput::ReserveChannel()
{
    std::lock_guard lock(m_channelMutex);
    for (std::size_t i = 0; i < m_reserved.size(); ++i) {
        if (!m_reserved[i]) {
            m_reserved[i] = 1;
            m_finished[i] = 0;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void CSoundOutput::ReleaseChannel(int channel)
{
    std::lock_guard lock(m_channelMutex);
    m_reserved[std::size_t(channel)] = 0;
}

bool CSoundOutput::PlayAndWait(int channel, Mix_Chunk* chunk)
{
    if (Mix_PlayChannel(channel, chunk, 0) < 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + ChunkLength(*chunk) + kPlaybackSlack;
    bool ended;
    {
        std::unique_lock lock(m_channelMutex);
        ended = m_channelDone.wait_until(lock, deadline, [&] { return m_finished[std::size_t(channel)] != 0; });
    }
    if (!ended) {
        Mix_HaltChannel(channel); // runs OnChannelFinished, so m_channelMutex must not be held here
    }
    return true;
}

void CSoundOutput::Beep(int frequencyHz, int durationMs)
{
    if (frequencyHz <= 0 || durationMs <= 0) {
        return;
    }
    const CSdlThreadStateGuard sdlThreadState;
    const int channel = EnsureOpen() ? ReserveChannel() : -1;
    if (channel < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
        return;
    }
    std::vector<std::int16_t> samples = MakeTone(frequencyHz, durationMs);
    // The chunk only points at `samples`, which outlives it.
    Mix_Chunk* chunk = Mix_QuickLoad_RAW(
        reinterpret_cast<Uint8*>(samples.data()), static_cast<Uint32>(samples.size() * sizeof(std::int16_t)));
    if (chunk == nullptr || !PlayAndWait(channel, chunk)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
    }
    // Freed before the channel is released, so that nothing it does can touch the next user's channel.
    Mix_FreeChunk(chunk);
    ReleaseChannel(channel);
}

bool CSoundOutput::PlayFile(const std::string& path)
{
    const CSdlThreadStateGuard sdlThreadState;
    if (!EnsureOpen()) {
        return false;
    }
    // Decodes the whole file into memory, which is what lets several playbacks overlap.
    Mix_Chunk* chunk = Mix_LoadWAV(path.c_str());
    if (chunk == nullptr) {
        return false;
    }
    const int channel = ReserveChannel();
    const bool played = channel >= 0 && PlayAndWait(channel, chunk);
    Mix_FreeChunk(chunk);
    if (channel >= 0) {
        ReleaseChannel(channel);
    }
    return played;
}

} // namespace kx
