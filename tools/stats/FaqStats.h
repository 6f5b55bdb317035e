#pragma once

#include <cstdint>
#include <ostream>

namespace kx {

// kx_faq_stats as a function: parses argv, reads the journal and writes the figures to out and
// any error to err. nowMs stands for the present (today, the last 24 hours). Returns a
// StatsStatus value. Any thread.
int RunFaqStats(int argc, const char* const* argv, std::ostream& out, std::ostream& err, std::int64_t nowMs);

} // namespace kx
