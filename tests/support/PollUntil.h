#pragma once

#include <functional>

namespace kx::test {

// Checks done() every few milliseconds until it holds or timeoutMs have passed; whether it held (a
// last look is taken at the bound). For what another thread does that no event announces. Any thread.
bool PollUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace kx::test
