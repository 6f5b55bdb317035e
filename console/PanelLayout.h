#pragma once

#include <QRect>
#include <QSize>

namespace kx {

// Where the four panels go in a view client area of cx x cy pixels, given the outer sizes of
// the waiting-list panel and the control panel (which keep their template sizes, but the
// waiting list's height). Widths and heights below zero become zero.
struct PanelLayout {
    QRect waitList;
    QRect imagePanel;
    QRect controlPanel;
    QRect eventLog;
};
PanelLayout ComputePanelLayout(int cx, int cy, QSize waitList, QSize controlPanel);

// A window rectangle as the sizing message carries it (right and bottom exclusive).
struct SizingRect {
    int left, top, right, bottom;
    bool operator==(const SizingRect&) const = default;
};

// Sizing edges: 1 left, 2 right, 3 top, 4 top-left, 5 top-right, 6 bottom, 7 bottom-left,
// 8 bottom-right.
enum SizingEdge {
    kSizeLeft = 1,
    kSizeRight,
    kSizeTop,
    kSizeTopLeft,
    kSizeTopRight,
    kSizeBottom,
    kSizeBottomLeft,
    kSizeBottomRight
};

// Keeps a border drag from making the window smaller than minW x minH: the dragged edges move
// back, the opposite ones stay. Nothing changes unless both minima are positive.
SizingRect ClampSizingRect(int edge, SizingRect rect, int minW, int minH);

} // namespace kx
