#include "console/ImagePlacement.h"

#include <algorithm>
#include <cstdint>

namespace kx {

namespace {

int PlaceAlong(int clientSize, int frameSize)
{
    const int area = clientSize - 2 * kImageMargin;
    // Both sides are positive here, so the division truncates like the floor.
    return frameSize < area ? kImageMargin + (area - frameSize) / 2 : kImageMargin;
}

// floor(numerator / denominator) for a non-negative numerator and a positive denominator.
int FloorDiv(std::int64_t numerator, std::int64_t denominator)
{
    return static_cast<int>(numerator / denominator);
}

// Which frame pixel holds the centre of shown pixel `offset` along one direction.
int FrameAlong(int offset, int shown, int frameSize)
{
    const int pixel = FloorDiv((2 * std::int64_t {offset} + 1) * frameSize, 2 * std::int64_t {shown});
    return std::clamp(pixel, 0, frameSize - 1);
}

} // namespace

FramePlacement ImagePlacement(int clientWidth, int clientHeight, int frameWidth, int frameHeight)
{
    return {PlaceAlong(clientWidth, frameWidth), PlaceAlong(clientHeight, frameHeight)};
}

FrameView FitFrame(int clientWidth, int clientHeight, int frameWidth, int frameHeight)
{
    const int areaWidth = clientWidth - 2 * kImageMargin;
    const int areaHeight = clientHeight - 2 * kImageMargin;
    if (areaWidth <= 0 || areaHeight <= 0 || frameWidth <= 0 || frameHeight <= 0)
        return PlaceFrame(clientWidth, clientHeight, frameWidth, frameHeight, false);

    FrameView view;
    view.frameWidth = frameWidth;
    view.frameHeight = frameHeight;
    view.width = frameWidth;
    view.height = frameHeight;
    const std::int64_t w = frameWidth;
    const std::int64_t h = frameHeight;
    if (frameWidth > areaWidth || frameHeight > areaHeight) {
        // The side with the larger ratio to the area fills it.
        if (w * areaHeight >= h * areaWidth) {
            view.width = areaWidth;
            view.height = std::max(1, FloorDiv(h * areaWidth, w));
        } else {
            view.height = areaHeight;
            view.width = std::max(1, FloorDiv(w * areaHeight, h));
        }
    } else if (2 * frameWidth <= areaWidth && 2 * frameHeight <= areaHeight) {
        const int factor = std::min({areaWidth / frameWidth, areaHeight / frameHeight, kMaxUpscale});
        view.width = frameWidth * factor;
        view.height = frameHeight * factor;
    }
    view.left = kImageMargin + (areaWidth - view.width) / 2;
    view.top = kImageMargin + (areaHeight - view.height) / 2;
    return view;
}

FrameView PlaceFrame(int clientWidth, int clientHeight, int frameWidth, int frameHeight, bool fit)
{
    if (fit)
        return FitFrame(clientWidth, clientHeight, frameWidth, frameHeight);
    const FramePlacement at = ImagePlacement(clientWidth, clientHeight, frameWidth, frameHeight);
    return {at.left, at.top, frameWidth, frameHeight, frameWidth, frameHeight};
}

std::optional<PixelPoint> FramePixelAt(const FrameView& view, int x, int y)
{
    if (view.width <= 0 || view.height <= 0 || view.frameWidth <= 0 || view.frameHeight <= 0)
        return std::nullopt;
    const std::int64_t dx = std::int64_t {x} - view.left;
    const std::int64_t dy = std::int64_t {y} - view.top;
    if (dx < 0 || dx >= view.width || dy < 0 || dy >= view.height)
        return std::nullopt;
    return PixelPoint {FrameAlong(static_cast<int>(dx), view.width, view.frameWidth),
        FrameAlong(static_cast<int>(dy), view.height, view.frameHeight)};
}

PixelPoint ClientPixelOf(const FrameView& view, int frameX, int frameY)
{
    if (view.frameWidth <= 0 || view.frameHeight <= 0)
        return {view.left, view.top};
    return {view.left + FloorDiv((2 * std::int64_t {frameX} + 1) * view.width, 2 * std::int64_t {view.frameWidth}),
        view.top + FloorDiv((2 * std::int64_t {frameY} + 1) * view.height, 2 * std::int64_t {view.frameHeight})};
}

} // namespace kx
