/*
 * Converts between the journal's epoch milliseconds and local calendar time: the current time, the
 * start of the local day and hour, a display text, and the parsing of typed dates. The local
 * conversions use localtime_r and mktime, so they follow the process's time zone and its
 * daylight-saving changes.
 */
#include "journal/JournalTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kx {

namespace {

std::tm LocalParts(std::int64_t ms)
{
    // Floors toward minus infinity, so -1 ms falls in second -1, not second 0.
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm parts {};
    localtime_r(&seconds, &parts);
    return parts;
}

// Digits [pos, pos + count) of text as a number; false when any is not a digit.
bool ReadNumber(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    // A field that would run past the end fails instead of reading beyond the text.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::int64_t JournalNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t LocalDayStartMs(std::int64_t ms)
{
    std::tm parts = LocalParts(ms);
    parts.tm_hour = 0;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    // tm_isdst -1 lets mktime decide whether daylight saving applies at that midnight.
    parts.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&parts)) * 1000;
}

std::int64_t LocalHourStartMs(std::int64_t ms)
{
    // Offsets of half an hour exist, so the hour is cut in local time, not in UTC.
    const std::tm parts = LocalParts(ms);
    // Keeps the millisecond part in 0..999 even for negative ms; -1 gives 999.
    const std::int64_t intoSecond = ((ms % 1000) + 1000) % 1000;
    // 14:25:30.250 loses 25 min and 30.25 s and lands on 14:00:00.000.
    return ms - intoSecond - (static_cast<std::int64_t>(parts.tm_min) * 60 + parts.tm_sec) * 1000;
}

std::string FormatLocalTime(std::int64_t ms)
{
    const std::tm parts = LocalParts(ms);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

bool ParseJournalTime(std::string_view text, std::int64_t& ms, bool& dateOnly)
{
    bool utc = false;
    // A trailing Z or z selects timegm in place of mktime.
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
        utc = true;
        text.remove_suffix(1);
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !ReadNumber(text, 5, 2, month)
        || text[7] != '-' || !ReadNumber(text, 8, 2, day))
        return false;
    // With exactly 10 characters only the date was given, and the time stays at 00:00:00.
    dateOnly = text.size() == 10;
    if (!dateOnly) {
        if ((text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !ReadNumber(text, 11, 2, hour)
            || text.size() < 16 || text[13] != ':' || !ReadNumber(text, 14, 2, minute))
            return false;
        // 16 characters end at the minutes and 19 include the seconds; any other length fails.
        if (text.size() == 19) {
            if (text[16] != ':' || !ReadNumber(text, 17, 2, second))
                return false;
        } else if (text.size() != 16) {
            return false;
        }
    }
    // Checks the field ranges only; whether the day exists in that month is checked after the
    // conversion.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return false;
    std::tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    const std::time_t seconds = utc ? timegm(&parts) : mktime(&parts);
    // A day past the month's end comes back normalised into the next month: refuse it.
    if (parts.tm_mday != day || parts.tm_mon != month - 1)
        return false;
    ms = static_cast<std::int64_t>(seconds) * 1000;
    return true;
}

} // namespace kx
