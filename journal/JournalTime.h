#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

constexpr std::int64_t kMsPerHour = 3600 * 1000;
constexpr std::int64_t kMsPerDay = 24 * kMsPerHour;

// Wall-clock milliseconds since the epoch (UTC), the journal's unit of time. Any thread.
std::int64_t JournalNowMs();

// Start of the local calendar day / clock hour that holds ms. Any thread.
std::int64_t LocalDayStartMs(std::int64_t ms);
std::int64_t LocalHourStartMs(std::int64_t ms);

// "YYYY-MM-DD HH:MM:SS" in local time. Any thread.
std::string FormatLocalTime(std::int64_t ms);

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a space may stand for the T),
// local time, or UTC with a trailing "Z". dateOnly says that no time of day was given. False for
// any other text or an impossible date. Any thread.
bool ParseJournalTime(std::string_view text, std::int64_t& ms, bool& dateOnly);

} // namespace kx
