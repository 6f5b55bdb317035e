/*
 * Drives the Qt event loop in 5 ms slices until a condition holds or the deadline passes.
 */
#include "tests/support/QtLoop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace kx::test {

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Deferred deletions are delivered on each pass, so objects released with deleteLater are
        // destroyed while the loop waits.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void RunEventsFor(int ms)
{
    // The condition never holds, so this waits the full time.
    WaitFor([] { return false; }, ms);
}

} // namespace kx::test
