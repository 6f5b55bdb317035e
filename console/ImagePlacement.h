#pragma once

namespace kx {

// Top-left corner of a frame in the panel's client area.
struct FramePlacement {
    int left;
    int top;
};

// Margin kept free around the picture on each side of the client area.
inline constexpr int kImageMargin = 5;

// Where a frame of frameWidth × frameHeight goes in a client area of clientWidth × clientHeight:
// centred inside the 5-pixel margin when it is smaller than the area in a direction, otherwise at
// 5 in that direction (it is never scaled and runs off the right or bottom edge). Pure; any thread.
FramePlacement ImagePlacement(int clientWidth, int clientHeight, int frameWidth, int frameHeight);

} // namespace kx
