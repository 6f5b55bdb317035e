#pragma once

#include "tests/journal/JournalTestSupport.h"

#include <string>

namespace kx::test {

// A journal made by hand around kJournalNow (2024-05-01 12:34:56.789) whose figures are known;
// read it with the time zone UTC. Today (2024-05-01, UTC) holds:
//   type 0: 10 answered, answer times 1..10 s, waiting times 1.5..15 s in steps of 1.5 s,
//           ended 11:50-11:59  -> answer median 5 s, p90 9 s; wait median 7.5 s, p90 13.5 s
//   type 1: 3 answered, answer times 0.7, 0.5, 40 s; waits 0.8, 0.9, 50 s, ended 10:15, 10:30,
//           10:45  -> answer median 0.7 s, p90 40 s; wait median 0.9 s, p90 50 s
//   type 2: 1 answered never shown, wait 2 s, ended 09:00  -> no answer time; wait 2 s
//   type 3: 1 answered with the clock set back (shown and arrived after the end), ended 12:30
//           -> answer and wait 0
//   type 9: 2 answered, answer times 3, 3 s; waits 3, 4 s, ended 00:00:00.000 and 00:30
//   gone 2 (12:10), rejected 1 (08:00), send_failed 1 (12:20), stopped 1 (07:00),
//   forwarded 1 (06:00); one question still waiting.
// Yesterday: answered at 13:30 (the first of the 24 hours) and at 12:59 (before them).
bool WriteHandMadeJournal(const std::string& path);

// Start of 2024-05-01 in UTC.
constexpr std::int64_t kHandMadeDayStart = 1714521600000;
// The station's session in the hand-made journal: from two hours before kJournalNow.
constexpr std::int64_t kHandMadeSessionStart = kJournalNow - 2 * 3600 * 1000;

} // namespace kx::test
