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

} // namespace kx
