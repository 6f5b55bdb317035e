#pragma once

#include <QString>

namespace kx {

// Invisible filler that follows every character of a scrambled caption.
constexpr char16_t kCaptionFiller = u'\u2060';

// Returns text with one to three fillers after every UTF-16 unit, the counts drawn from rand()
// seeded with the millisecond tick at each call; taking the fillers out gives text back.
// Every caption and control text the console sets at run time passes through it.
// User-interface thread only (it reseeds the process's rand()).
QString ScrambleCaption(const QString& text);

// text without its fillers; for code that compares captions.
QString UnscrambleCaption(const QString& text);

} // namespace kx
