#pragma once

#include <functional>

// The Qt event loop in GUI-free tests (the pool's links live on it).
namespace kx::test {

// Runs the current thread's Qt events until done() holds or timeoutMs have passed; whether it held
// (a last look is taken at the bound). Needs a QCoreApplication. The thread that runs the loop.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);
// Runs the Qt events for `ms` milliseconds whatever happens (to see that something does not).
void RunEventsFor(int ms);

} // namespace kx::test
