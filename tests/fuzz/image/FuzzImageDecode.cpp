// A question's payload as the image panel decodes it: the walk, then every frame through the JPEG
// decoder. The copy has exactly the input's size, so any read past it is caught.
#include "console/ImageFrames.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    if (size)
        std::memcpy(exact.get(), data, size);
    std::size_t next = 0;
    std::uint64_t pixels = 0;
    const kx::ImageContainer container
        = kx::DecodeImageFrames(exact.get(), size, [&](std::size_t index, kx::DecodedImage& image) {
              // Frames arrive once each, in order; a picture is whole or absent.
              if (index != next++)
                  __builtin_trap();
              if (!image.IsEmpty()) {
                  const auto count = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
                  if (image.pixels.size() != count)
                      __builtin_trap();
                  pixels += count;
              }
          });
    if (next != container.Frames.size() || pixels > kx::kMaxQuestionPixels)
        __builtin_trap();
    return 0;
}
