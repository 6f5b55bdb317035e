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

} // namespace kx
