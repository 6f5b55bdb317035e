#pragma once

#include "platform/media/JpegCodec.h"
#include "relay/ImageContainer.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kx {

// Decoded pixels one question may take for all its frames together. Each frame is already held
// to kMaxJpegPixels; without a total, a few megabytes of flat JPEG frames could claim gigabytes.
inline constexpr std::uint64_t kMaxQuestionPixels = kMaxJpegPixels;

// Receives frame `index` (container order) right after it was decoded; an empty image stands for a
// frame that gave no picture. The receiver may take the pixels.
using DecodedFrameSink = std::function<void(std::size_t index, DecodedImage& image)>;

// The image panel's decode path, kept free of the GUI so that it can be fuzzed on its own: walks the
// container of length bytes (WalkImageContainer, with its log lines and its bounds) and decodes every
// frame that lies wholly inside it, one at a time, handing each to sink. A frame that is not a JPEG
// image, does not decode, or would take the question beyond kMaxQuestionPixels comes out empty.
// Frames that run past the data are not followed. Reads only [data, data + length). Any thread.
ImageContainer DecodeImageFrames(const std::uint8_t* data, std::size_t length, const DecodedFrameSink& sink);

} // namespace kx
