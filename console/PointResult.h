#pragma once

namespace kx {

// What became of a point the operator chose on the picture.
enum class PointResult {
    Ignored, // no question that takes clicks, or its answer has already gone
    Taken, // it is the answer (a click), or the first of two points
    Sent, // the answer went (a double click)
    Refused, // the answer was refused (a box said why)
};

} // namespace kx
