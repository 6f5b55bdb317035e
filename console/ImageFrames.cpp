#include "console/ImageFrames.h"

namespace kx {

void DecodeWalkedFrames(const std::uint8_t* data, std::size_t length, std::span<const ImageFrameSpan> frames,
    const DecodedFrameSink& sink, const DecodeGoOn& goOn)
{
    std::uint64_t budget = kMaxQuestionPixels;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (goOn && !goOn())
            return;
        const ImageFrameSpan& span = frames[i];
        DecodedImage image;
        const bool inside = span.Offset <= length && span.Length <= length - span.Offset;
        // The budget left goes to the decoder, which compares it with the header's size first.
        if (inside && budget > 0 && DecodeJpeg(data + span.Offset, span.Length, image, budget))
            budget -= static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
        sink(i, image);
    }
}

ImageContainer DecodeImageFrames(const std::uint8_t* data, std::size_t length, const DecodedFrameSink& sink)
{
    ImageContainer container = WalkImageContainer(data, length);
    DecodeWalkedFrames(data, length, container.Frames, sink);
    return container;
}

} // namespace kx
