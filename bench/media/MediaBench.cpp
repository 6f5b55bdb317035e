// Decode cost of question pictures: one full-HD frame and a ten-frame animation, reported as ms per
// megapixel; plus the cost of saving a frame at quality 90.
#include "platform/media/JpegCodec.h"
#include "tests/support/SceneImage.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using kx::test::MakeScene;

// Times `body` (which handles `megapixels` per call) and reports ms per megapixel and per call.
template<typename Body> void Measure(benchmark::State& state, double megapixels, Body&& body)
{
    double totalMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double calls = double(state.iterations());
    state.counters["ms_per_call"] = totalMs / calls;
    state.counters["ms_per_MP"] = totalMs / calls / megapixels;
    state.counters["MP"] = megapixels;
}

void DecodeFullHd(benchmark::State& state)
{
    const std::vector<std::uint8_t> jpeg = kx::EncodeJpeg(MakeScene(1920, 1080, 0));
    state.counters["jpeg_KB"] = double(jpeg.size()) / 1024.0;
    kx::DecodedImage image;
    Measure(state, 1920.0 * 1080.0 / 1e6, [&] {
        if (!kx::DecodeJpeg(jpeg.data(), jpeg.size(), image)) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(image.pixels.data());
    });
}
BENCHMARK(DecodeFullHd)->Unit(benchmark::kMillisecond);

// A ten-frame animation of 640 × 480 frames, decoded as the image panel does on a change of question.
void DecodeTenFrames(benchmark::State& state)
{
    constexpr int kFrames = 10, kW = 640, kH = 480;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(kx::EncodeJpeg(MakeScene(kW, kH, i)));
    }
    std::vector<kx::DecodedImage> images(kFrames);
    Measure(state, double(kFrames) * kW * kH / 1e6, [&] {
        for (int i = 0; i < kFrames; ++i) {
            if (!kx::DecodeJpeg(frames[std::size_t(i)].data(), frames[std::size_t(i)].size(), images[std::size_t(i)])) {
                state.SkipWithError("decode failed");
            }
        }
        benchmark::DoNotOptimize(images.data());
    });
}
BENCHMARK(DecodeTenFrames)->Unit(benchmark::kMillisecond);

void EncodeFullHdQuality90(benchmark::State& state)
{
    const kx::DecodedImage image = MakeScene(1920, 1080, 0);
    Measure(state, 1920.0 * 1080.0 / 1e6, [&] { benchmark::DoNotOptimize(kx::EncodeJpeg(image)); });
}
BENCHMARK(EncodeFullHdQuality90)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
