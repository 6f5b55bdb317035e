#pragma once

#include "platform/media/JpegCodec.h"
#include "relay/ImageContainer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace kx {

// Decoded pixels one question may take for all its frames together: 16 megapixels (64 MB as
// RGB32). A real question is a few megapixels, a still or a short animation; a frame whose JPEG
// header asks for more than is left is refused before anything is decoded, so a few kilobytes of
// flat JPEG can no longer claim hundreds of megabytes.
inline constexpr std::uint64_t kMaxQuestionPixels = 16'000'000;

// Receives frame `index` (container order) right after it was decoded; an empty image stands for a
// frame that gave no picture. The receiver may take the pixels.
using DecodedFrameSink = std::function<void(std::size_t index, DecodedImage& image)>;

// Asked before each frame; false ends the walk there (the frames after it are not decoded).
using DecodeGoOn = std::function<bool()>;

// Decodes the frames a walk found in data[0, length), one at a time, handing each to sink. A frame
// that is not a JPEG image, does not decode, or would take the question beyond kMaxQuestionPixels
// comes out empty. Spans that run past length come out empty. Any thread.
void DecodeWalkedFrames(const std::uint8_t* data, std::size_t length, std::span<const ImageFrameSpan> frames,
    const DecodedFrameSink& sink, const DecodeGoOn& goOn = {});

// The image panel's whole decode path, kept free of the GUI so that it can be fuzzed on its own: walks
// the container of length bytes (WalkImageContainer, with its log lines and its bounds) and decodes
// every frame that lies wholly inside it with DecodeWalkedFrames. Reads only [data, data + length).
// Any thread.
ImageContainer DecodeImageFrames(const std::uint8_t* data, std::size_t length, const DecodedFrameSink& sink);

} // namespace kx
