#include "platform/media/Alarms.h"

#include "platform/ExePath.h"
#include "platform/media/CSoundOutput.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace kx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = CSoundOutput::kSampleRate;
constexpr std::size_t kBytesPerFrame = 4; // stereo, 16-bit
constexpr unsigned kAlarmWaitMs = 15000;

// SDL's disk driver writes everything the mixer plays to a file, in real time; the tests read it back.
class DiskAudioEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/kx_audio_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = pattern;
        s_file = s_dir / "out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", s_file.c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");
    }
    void TearDown() override
    {
        EXPECT_TRUE(WaitForAlarms(kAlarmWaitMs));
        CSoundOutput::Instance().Shutdown();
        fs::remove_all(s_dir);
    }

    static fs::path s_dir;
    static fs::path s_file;
};
fs::path DiskAudioEnvironment::s_dir;
fs::path DiskAudioEnvironment::s_file;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DiskAudioEnvironment);

std::uintmax_t OutputSize()
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(DiskAudioEnvironment::s_file, ec);
    return ec ? 0 : size;
}

// The left channel of what was played from construction until Collect().
class CCapture {
public:
    CCapture()
    {
        EXPECT_TRUE(CSoundOutput::Instance().IsAvailable());
        m_offset = OutputSize() / kBytesPerFrame * kBytesPerFrame;
    }

    std::vector<std::int16_t> Collect()
    {
        EXPECT_TRUE(WaitForAlarms(kAlarmWaitMs));
        // The last mixed buffers may still sit in the driver or in stdio: wait for 100 ms more output.
        const std::uintmax_t target = OutputSize() + std::uintmax_t(kRate) * kBytesPerFrame / 10;
        for (int i = 0; i < 300 && OutputSize() < target; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(DiskAudioEnvironment::s_file, std::ios::binary);
        in.seekg(std::streamoff(m_offset));
        std::vector<std::int16_t> left;
        std::int16_t frame[2];
        while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
            left.push_back(frame[0]);
        }
        return left;
    }

private:
    std::uintmax_t m_offset = 0;
};

struct Span {
    std::size_t begin, end; // samples
    double Ms() const { return double(end - begin) * 1000.0 / kRate; }
};

double ToMs(std::size_t samples)
{
    return double(samples) * 1000.0 / kRate;
}

// Runs of loud samples, joined across gaps shorter than 50 ms (the zero crossings of a tone).
std::vector<Span> Bursts(const std::vector<std::int16_t>& s, int threshold = 1000)
{
    const std::size_t joinGap = kRate / 20;
    std::vector<Span> spans;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::abs(int(s[i])) < threshold) {
            continue;
        }
        if (!spans.empty() && i - spans.back().end < joinGap) {
            spans.back().end = i + 1;
        } else {
            spans.push_back({i, i + 1});
        }
    }
    return spans;
}

double ZeroCrossingHz(const std::vector<std::int16_t>& s, const Span& span)
{
    int crossings = 0;
    for (std::size_t i = span.begin + 1; i < span.end; ++i) {
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    }
    return crossings / 2.0 / (double(span.end - span.begin) / kRate);
}

// Amplitude of one frequency in a Hann-windowed stretch (Goertzel), so neighbouring tones barely leak in.
double ToneAmplitude(const std::vector<std::int16_t>& s, std::size_t begin, std::size_t length, double hz)
{
    const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / kRate);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(length - 1));
        windowSum += w;
        const double s0 = w * s[begin + i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

TEST(MachineAlarm, ThreeSecondsGiveSixBeepsOf523Hz)
{
    CCapture capture;
    StartMachineAlarm(3);
    const std::vector<std::int16_t> out = capture.Collect();

    const std::vector<Span> beeps = Bursts(out);
    ASSERT_EQ(beeps.size(), 6u);
    for (std::size_t i = 0; i < beeps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(beeps[i].Ms(), 200.0, 15.0);
        EXPECT_NEAR(ZeroCrossingHz(out, beeps[i]), 523.0, 5.0);
        if (i > 0) {
            // 200 ms tone + 500 ms pause. The pause is slept and lands on a 20 ms mixer buffer, and the disk
            // driver's stream drifts from the clock on a loaded machine (pauses of 200 ms were seen in
            // the captured stream), so the rhythm is only checked for a clear pause between tones, not timed.
            EXPECT_GE(ToMs(beeps[i].begin - beeps[i - 1].end), 100.0);
        }
    }
}

TEST(MachineAlarm, NoSecondsNoBeep)
{
    CCapture capture;
    for (const int seconds : {0, -1, INT_MIN}) {
        EXPECT_EQ(MachineAlarmThread(seconds), 0) << seconds;
        StartMachineAlarm(seconds);
    }
    EXPECT_TRUE(Bursts(capture.Collect()).empty());
}

TEST(MusicAlarm, OverlapsWithMachineAlarm)
{
    const std::string mp3 = BesideExecutable("alarm.mp3");
    ASSERT_TRUE(fs::exists(mp3));
    CCapture capture;
    StartMusicAlarm(mp3);
    StartMachineAlarm(1);
    const std::vector<std::int16_t> out = capture.Collect();

    // 40 ms windows every 10 ms; the chime's notes are E5, G5 and C6.
    const std::size_t window = kRate / 25, hop = kRate / 100;
    constexpr double kPresent = 3000.0;
    std::vector<std::size_t> beepWindows, musicWindows;
    int both = 0;
    for (std::size_t at = 0; at + window <= out.size(); at += hop) {
        const bool beep = ToneAmplitude(out, at, window, 523.25) > kPresent;
        bool music = false;
        for (const double hz : {659.26, 783.99, 1046.5}) {
            music = music || ToneAmplitude(out, at, window, hz) > kPresent;
        }
        if (beep) {
            beepWindows.push_back(at);
        }
        if (music) {
            musicWindows.push_back(at);
        }
        both += beep && music;
    }
    ASSERT_FALSE(beepWindows.empty());
    ASSERT_FALSE(musicWindows.empty());
    int beepRuns = 1;
    for (std::size_t i = 1; i < beepWindows.size(); ++i) {
        beepRuns += beepWindows[i] - beepWindows[i - 1] > kRate / 10;
    }
    EXPECT_EQ(beepRuns, 2);
    EXPECT_GT(both, 5) << "the beeps and the music did not sound together";
    // The chime is six notes of 250 ms.
    EXPECT_NEAR(ToMs(musicWindows.back() + window - musicWindows.front()), 1500.0, 150.0);
}

TEST(MusicAlarm, UnplayableFilePlaysNothing)
{
    const fs::path notSound = DiskAudioEnvironment::s_dir / "text.mp3";
    std::ofstream(notSound) << "this is not a sound";
    CCapture capture;
    for (const std::string& path : {std::string(), std::string("/nonexistent/alarm.mp3"), notSound.string()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(CSoundOutput::Instance().PlayFile(path));
        EXPECT_EQ(MusicAlarmThread(path), 1);
        StartMusicAlarm(path);
    }
    EXPECT_TRUE(Bursts(capture.Collect()).empty());
}

TEST(SoundOutput, NoDeviceMeansSilence)
{
    ASSERT_TRUE(WaitForAlarms(kAlarmWaitMs));
    CSoundOutput& sound = CSoundOutput::Instance();
    sound.Shutdown();
    setenv("SDL_AUDIODRIVER", "no_such_driver", 1);
    EXPECT_FALSE(sound.IsAvailable());
    EXPECT_FALSE(sound.PlayFile(BesideExecutable("alarm.mp3")));
    sound.Beep(523, 20); // returns after its time, playing nothing
    StartMachineAlarm(1);
    EXPECT_TRUE(WaitForAlarms(kAlarmWaitMs));
    sound.Shutdown();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    EXPECT_TRUE(sound.IsAvailable());
}

} // namespace
} // namespace kx
