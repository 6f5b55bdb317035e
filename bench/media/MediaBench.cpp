// Decode cost of question pictures: one full-HD frame and a ten-frame animation, reported as ms per
// megapixel; plus the cost of saving a frame at quality 90.
#include "platform/media/JpegCodec.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Photo-like content: smooth shading, some edges and a little noise, so the entropy coder has real work.
kx::DecodedImage MakeScene(int w, int h, int seed)
{
    kx::DecodedImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(std::size_t(w) * std::size_t(h));
    std::uint32_t noise = 0x9e3779b9u * std::uint32_t(seed + 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = int(noise >> 28) - 8;
            const double fx = double(x + seed * 17) / w, fy = double(y) / h;
            const int r = int(128 + 100 * std::sin(6.0 * fx + 3.0 * fy)) + n;
            const int g = int(128 + 100 * std::cos(4.0 * fy - 2.0 * fx)) + n;
            const int b = ((x / 64 + y / 48) % 2 ? 200 : 40) + n;
            auto clamp = [](int v) { return std::uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
            image.pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)]
                = 0xff000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b);
        }
    }
    return image;
}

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
