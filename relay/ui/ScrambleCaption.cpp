/*
 * Adds and strips invisible fillers in captions; the filler counts come from rand, which is
 * reseeded at each call with a monotonic millisecond tick.
 */
#include "relay/ui/ScrambleCaption.h"

#include <cstdlib>
#include <ctime>

namespace kx {

namespace {

unsigned TickCount()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The millisecond count is truncated to unsigned and so wraps; it only serves as a seed.
    return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

} // namespace

QString ScrambleCaption(const QString& text)
{
    std::srand(TickCount());
    QString result;
    // Reserves for the worst case, where each unit is followed by three fillers.
    result.reserve(text.size() * 4);
    for (QChar unit : text) {
        result += unit;
        int count = std::rand() % 3 + 1;
        for (int i = 0; i < count; ++i)
            result += QChar(kCaptionFiller);
    }
    return result;
}

QString UnscrambleCaption(const QString& text)
{
    QString result = text;
    result.remove(QChar(kCaptionFiller));
    return result;
}

} // namespace kx
