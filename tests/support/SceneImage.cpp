/*
 * Generates a repeatable photo-like test image from sine and cosine shading, a blue checkerboard
 * and pseudo-random noise.
 */
#include "SceneImage.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kx::test {

DecodedImage MakeScene(int w, int h, int seed)
{
    DecodedImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(std::size_t(w) * std::size_t(h));
    // The seed sets the starting state of the noise, so each seed gives its own sequence, and the
    // same seed gives the same one.
    std::uint32_t noise = 0x9e3779b9u * std::uint32_t(seed + 1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top four bits of the generator state give 0..15, which is shifted to a noise
            // value of -8..7.
            const int n = int(noise >> 28) - 8;
            const double fx = double(x + seed * 17) / w, fy = double(y) / h;
            const int r = int(128 + 100 * std::sin(6.0 * fx + 3.0 * fy)) + n;
            const int g = int(128 + 100 * std::cos(4.0 * fy - 2.0 * fx)) + n;
            // Blue alternates between 200 and 40 in cells of 64 × 48 pixels, which gives hard
            // edges.
            const int b = ((x / 64 + y / 48) % 2 ? 200 : 40) + n;
            auto clamp = [](int v) { return std::uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
            image.pixels[std::size_t(y) * std::size_t(w) + std::size_t(x)]
                = 0xff000000u | clamp(r) << 16 | clamp(g) << 8 | clamp(b);
        }
    }
    return image;
}

} // namespace kx::test
