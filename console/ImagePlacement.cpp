#include "console/ImagePlacement.h"

namespace kx {

namespace {

int PlaceAlong(int clientSize, int frameSize)
{
    const int area = clientSize - 2 * kImageMargin;
    // Both sides are positive here, so the division truncates like the floor.
    return frameSize < area ? kImageMargin + (area - frameSize) / 2 : kImageMargin;
}

} // namespace

FramePlacement ImagePlacement(int clientWidth, int clientHeight, int frameWidth, int frameHeight)
{
    return {PlaceAlong(clientWidth, frameWidth), PlaceAlong(clientHeight, frameHeight)};
}

} // namespace kx
