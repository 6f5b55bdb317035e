#pragma once

#include "platform/media/JpegCodec.h"

namespace kx::test {

// Photo-like content of w × h pixels: smooth shading, edges and a little noise, so that a JPEG
// coder has real work. The same seed gives the same picture. Any thread.
DecodedImage MakeScene(int w, int h, int seed);

} // namespace kx::test
