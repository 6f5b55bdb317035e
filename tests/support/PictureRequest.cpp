/*
 * Fills a width × height image with one colour, encodes it as a single JPEG, wraps that alone in a
 * container and frames it as a "pic" request.
 */
#include "PictureRequest.h"

#include "platform/media/JpegCodec.h"
#include "relay/ImageContainer.h"
#include "tools/FaqClient.h"

namespace kx::test {

std::vector<std::uint8_t> PictureRequest(std::uint32_t id, RequestType type, int width, int height)
{
    DecodedImage image;
    image.width = width;
    image.height = height;
    // The sizes are multiplied as size_t, so a large width × height does not overflow int.
    image.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xff336699u);
    const std::vector<std::vector<std::uint8_t>> frames {EncodeJpeg(image)};
    return BuildRequestFrame(id, "pic", static_cast<std::uint32_t>(type), BuildImageContainer(0, frames));
}

} // namespace kx::test
