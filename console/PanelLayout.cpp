#include "console/PanelLayout.h"

#include <algorithm>

namespace kx {

namespace {

QRect Place(int x, int y, int width, int height)
{
    return QRect(x, y, std::max(0, width), std::max(0, height));
}

} // namespace

PanelLayout ComputePanelLayout(int cx, int cy, QSize waitList, QSize controlPanel)
{
    const int wlw = waitList.width();
    const int cpw = controlPanel.width();
    const int cph = controlPanel.height();
    PanelLayout layout;
    layout.waitList = Place(0, 0, wlw, cy);
    layout.imagePanel = Place(wlw, 0, cx - cpw - wlw, cy);
    layout.controlPanel = Place(cx - cpw, 0, cpw, cph);
    layout.eventLog = Place(cx - cpw, cph, cpw, cy - cph);
    return layout;
}

SizingRect ClampSizingRect(int edge, SizingRect r, int minW, int minH)
{
    if (minW <= 0 || minH <= 0)
        return r;
    const bool tooNarrow = r.right - r.left < minW;
    const bool tooLow = r.bottom - r.top < minH;
    switch (edge) {
    case kSizeLeft:
    case kSizeTopLeft:
    case kSizeBottomLeft:
        if (tooNarrow)
            r.left = r.right - minW;
        break;
    case kSizeRight:
    case kSizeTopRight:
    case kSizeBottomRight:
        if (tooNarrow)
            r.right = r.left + minW;
        break;
    default:
        break;
    }
    switch (edge) {
    case kSizeTop:
    case kSizeTopLeft:
    case kSizeTopRight:
        if (tooLow)
            r.top = r.bottom - minH;
        break;
    case kSizeBottom:
    case kSizeBottomLeft:
    case kSizeBottomRight:
        if (tooLow)
            r.bottom = r.top + minH;
        break;
    default:
        break;
    }
    return r;
}

} // namespace kx
