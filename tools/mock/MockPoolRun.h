#pragma once

#include <csignal>
#include <cstdio>

namespace kx {

struct MockArguments;

// kx_faq_mock with --pool, from its parsed arguments: a QCoreApplication, serving until a stop
// signal, --max-seconds or a refusal of its name, the closing line. stopSignals are blocked already.
// Returns the exit code. Main thread.
int RunFaqMockInPool(const MockArguments& arguments, const sigset_t& stopSignals, std::FILE* out, std::FILE* err);

} // namespace kx
