// Arbitrary bytes into the JPEG decoder: it must return (image or not) without touching memory outside
// the input or its own buffers, and never print or exit.
#include "platform/media/JpegCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Well below the product's bound, so that a header claiming a huge picture does not spend the fuzzer's
// time and memory on zeroing buffers; the bound check itself is the same code.
constexpr std::uint64_t kFuzzMaxPixels = 4'000'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kx::DecodedImage image;
    const bool ok = kx::DecodeJpeg(data, size, image, kFuzzMaxPixels);
    if (ok != !image.IsEmpty()) {
        std::abort(); // the result and the image must agree
    }
    // Every pixel is read, so a short buffer shows up under the sanitizers; every one must be opaque.
    for (const std::uint32_t p : image.pixels) {
        if ((p >> 24) != 0xffu) {
            std::abort();
        }
    }
    return 0;
}
