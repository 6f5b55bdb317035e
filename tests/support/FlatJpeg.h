#pragma once

#include <cstdint>
#include <vector>

namespace kx::test {

// A JPEG of width × height pixels all of one colour (0xRRGGBB), quality 90, encoded a row at a time:
// a 10000 × 10000 picture costs a few megabytes of output and one row of pixels, never the 400 MB
// that the whole picture would take. Empty when encoding fails. Any thread.
std::vector<std::uint8_t> FlatJpeg(int width, int height, std::uint32_t rgb);

} // namespace kx::test
