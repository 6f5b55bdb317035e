#pragma once

#include <string>

namespace kx::bench {

// The attacks of slow, greedy and broken peers, made from outside against a headless station
// (kx_faq_mock, started here on a free port of 127.0.0.1 with the rules each attack needs) while
// well-behaved clients ask as a client library would, with its default 60 s time-out. Each prints
// one line of figures: clients served and how long they waited, and the station's resident memory
// where it matters. `attack`: slow-bodies, answered-kept-open, memory (15 MiB questions),
// memory-small (2 MiB), silent-capacity, second-message. `mock`: the kx_faq_mock executable. `memoryLimitMb`: its
// --memory-limit-mb (0: its default). 0 when every well-behaved client was served, 1 otherwise, 2 for an unknown
// attack.
int RunStationAttack(const std::string& attack, const std::string& mock, unsigned memoryLimitMb);

} // namespace kx::bench
