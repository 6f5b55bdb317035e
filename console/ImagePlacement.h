#pragma once

#include <optional>

namespace kx {

// Top-left corner of a frame in the panel's client area.
struct FramePlacement {
    int left;
    int top;
};

// Margin kept free around the picture on each side of the client area.
inline constexpr int kImageMargin = 5;

// Largest whole factor a small frame is scaled up by: beyond it the pixels only grow coarse.
inline constexpr int kMaxUpscale = 4;

// Where a frame of frameWidth × frameHeight goes in a client area of clientWidth × clientHeight:
// centred inside the 5-pixel margin when it is smaller than the area in a direction, otherwise at
// 5 in that direction (it is never scaled and runs off the right or bottom edge). Pure; any thread.
FramePlacement ImagePlacement(int clientWidth, int clientHeight, int frameWidth, int frameHeight);

// A pixel position, in the client area or in a frame.
struct PixelPoint {
    int x;
    int y;
    bool operator==(const PixelPoint&) const = default;
};

// A frame as the panel shows it: the rectangle it is drawn into and the frame's own size.
struct FrameView {
    int left = 0;
    int top = 0;
    int width = 0; // shown size
    int height = 0;
    int frameWidth = 0; // the frame's own size
    int frameHeight = 0;

    bool IsScaled() const { return width != frameWidth || height != frameHeight; }
    bool operator==(const FrameView&) const = default;
};

// The frame fitted to the area inside the margin: larger than the area in either direction, it is
// scaled down to fit with its aspect kept (the limiting side fills the area, the other is rounded
// down, at least 1); at most half the area in both directions, it is scaled up by the largest whole
// factor that fits, up to kMaxUpscale; otherwise it keeps its size. Centred like ImagePlacement. A
// panel with no area inside its margin gives the unscaled placement. Pure; any thread.
FrameView FitFrame(int clientWidth, int clientHeight, int frameWidth, int frameHeight);

// FitFrame when fit is true, else the frame at its own size where ImagePlacement puts it. Pure.
FrameView PlaceFrame(int clientWidth, int clientHeight, int frameWidth, int frameHeight, bool fit);

// The frame pixel that holds the centre of client pixel (x, y):
//   frameX = floor((2 · (x − left) + 1) · frameWidth / (2 · width)), clamped to 0 .. frameWidth − 1,
// and likewise for y. Exact for unscaled and whole-factor views (every shown pixel of a frame pixel
// gives that pixel). Nothing for a client pixel outside the shown rectangle (the margin). Pure.
std::optional<PixelPoint> FramePixelAt(const FrameView& view, int x, int y);

// The client pixel at the centre of frame pixel (frameX, frameY) as shown; FramePixelAt gives the
// pixel back whenever the view is not scaled down. Pure.
PixelPoint ClientPixelOf(const FrameView& view, int frameX, int frameY);

} // namespace kx
