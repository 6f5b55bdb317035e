#include "console/ImageFrames.h"

namespace kx {

ImageContainer DecodeImageFrames(const std::uint8_t* data, std::size_t length, const DecodedFrameSink& sink)
{
    ImageContainer container = WalkImageContainer(data, length);
    std::uint64_t budget = kMaxQuestionPixels;
    for (std::size_t i = 0; i < container.Frames.size(); ++i) {
        const ImageFrameSpan& span = container.Frames[i];
        DecodedImage image;
        if (budget > 0 && DecodeJpeg(data + span.Offset, span.Length, image, budget))
            budget -= static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
        sink(i, image);
    }
    return container;
}

} // namespace kx
