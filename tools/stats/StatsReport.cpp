/*
 * Renders the JournalFigures of kx_faq_stats as an aligned text report, as four-field CSV records
 * under a section,type,key,value header, or as one JSON object. Text and CSV walk the figures in
 * the same order: range, outcome counts, per-type answer and wait times, desks, hourly slots, then
 * the per-type answer-time buckets. JSON nests each type's buckets inside its type entry. A range
 * bound equal to that of a default JournalRange is treated as open and shown as the start or end,
 * an empty CSV value or JSON null. Time summaries without samples print as "-", an empty value or
 * null instead of a median and p90.
 */
#include "tools/stats/StatsReport.h"

#include "journal/JournalCsv.h"
#include "journal/JournalTime.h"
#include "relay/RequestType.h"

#include <cstdio>
#include <string_view>

namespace kx {

namespace {

// Milliseconds as seconds with three decimals: exact, and easy to read.
std::string Seconds(std::int64_t ms)
{
    // Writes whole seconds, then the remainder padded to three digits: 1234 ms gives "1.234", and
    // 45 ms gives "0.045".
    char text[32];
    std::snprintf(
        text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    return text;
}

std::string Padded(const std::string& text, std::size_t width)
{
    // Right-aligns text in a column of the given width. Text at or over the width is returned
    // whole, so a long value widens its row instead of being cut.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// "YYYY-MM-DDTHH:MM" of a local time, for keys.
std::string LocalMinute(std::int64_t ms)
{
    // Keeps the first 16 characters of FormatLocalTime and sets position 10 to 'T', whatever
    // separator stood there, so hourly keys match the form the command line takes.
    std::string text = FormatLocalTime(ms).substr(0, 16);
    text[10] = 'T';
    return text;
}

std::string JsonString(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonSummary(const TimeSummary& summary)
{
    // An empty summary has no meaningful median, so the whole object becomes null instead of
    // zeros.
    if (summary.count == 0)
        return "null";
    return "{\"count\": " + std::to_string(summary.count) + ", \"median\": " + std::to_string(summary.medianMs)
        + ", \"p90\": " + std::to_string(summary.p90Ms) + "}";
}

void CsvRow(std::ostream& out, std::string_view section, const std::string& type, const std::string& key,
    const std::string& value)
{
    WriteCsvRecord(out, {section, type, key, value});
}

} // namespace

void WriteStatsText(std::ostream& out, const std::string& journal, const JournalFigures& figures)
{
    out << "Journal: " << journal << "\n";
    // A bound equal to the default JournalRange's is an open end, named "the start" or "the end"
    // so that a one-sided range still reads clearly.
    if (figures.range.Bounded()) {
        out << "Range: questions that ended from "
            << (figures.range.fromMs == JournalRange {}.fromMs ? std::string("the start")
                                                               : FormatLocalTime(figures.range.fromMs))
            << " to "
            << (figures.range.toMs == JournalRange {}.toMs ? std::string("the end")
                                                           : FormatLocalTime(figures.range.toMs))
            << " (local time, end excluded)\n";
    } else {
        out << "Range: all questions\n";
    }

    out << "\nQuestions by outcome\n";
    for (std::size_t i = 0; i < kJournalOutcomeCount; ++i) {
        const auto outcome = static_cast<JournalOutcome>(i);
        // The name is padded to 14 characters so the counts line up with the "total" and "not
        // ended" rows that follow.
        out << "  " << JournalOutcomeName(outcome)
            << std::string(14 - std::string_view(JournalOutcomeName(outcome)).size(), ' ')
            << Padded(std::to_string(figures.counts[outcome]), 10) << "\n";
    }
    out << "  total         " << Padded(std::to_string(figures.counts.Total()), 10) << "\n";
    out << "  not ended     " << Padded(std::to_string(figures.waiting), 10)
        << "  (waiting now, or left by a station that has not started since)\n";

    out << "\nAnswered questions per request type (seconds; median and p90 by nearest rank)\n";
    out << "  type  answered  answer-median  answer-p90  wait-median    wait-p90  name\n";
    for (const TypeFigures& type : figures.types) {
        // A type with no answered sample has no median or p90 to print, so its columns show "-".
        const auto time = [](const TimeSummary& summary, std::int64_t ms) {
            return summary.count ? Seconds(ms) : std::string("-");
        };
        // Column widths 6, 10, 15, 12, 13 and 12 match the header line above; changing one means
        // changing the header too.
        out << Padded(std::to_string(type.type), 6) << Padded(std::to_string(type.answered), 10)
            << Padded(time(type.answerTime, type.answerTime.medianMs), 15)
            << Padded(time(type.answerTime, type.answerTime.p90Ms), 12)
            << Padded(time(type.waitTime, type.waitTime.medianMs), 13)
            << Padded(time(type.waitTime, type.waitTime.p90Ms), 12) << "  " << RequestTypeName(type.type) << "\n";
    }

    if (!figures.desks.empty()) {
        out << "\nAnswered questions per desk\n";
        for (const DeskAnswers& desk : figures.desks)
            out << "  " << Padded(std::to_string(desk.answered), 8) << "  " << desk.desk << "\n";
    }

    const HourlyAnswers& hourly = figures.hourly;
    // The heading names the end of the last slot, kHourSlots hours after the first slot starts.
    out << "\nAnswers per hour (local time), the 24 hours up to "
        << FormatLocalTime(hourly.firstHourMs + static_cast<std::int64_t>(kHourSlots) * kMsPerHour).substr(0, 16)
        << "\n";
    for (std::size_t i = 0; i < kHourSlots; ++i) {
        // Slots are fixed steps of kMsPerHour from firstHourMs, and each row is labelled with its
        // start minute.
        const std::int64_t start = hourly.firstHourMs + static_cast<std::int64_t>(i) * kMsPerHour;
        out << "  " << FormatLocalTime(start).substr(0, 16) << Padded(std::to_string(hourly.answers[i]), 8) << "\n";
    }

    out << "\nAnswer-time distribution (answered questions per answer time in seconds)\n  type";
    for (std::size_t b = 0; b < kAnswerTimeBuckets; ++b)
        out << Padded(AnswerTimeBucketLabel(b), 8);
    out << "\n";
    for (const TypeFigures& type : figures.types) {
        out << Padded(std::to_string(type.type), 6);
        // Each row has one count per bucket, in the same order as the AnswerTimeBucketLabel
        // headings above.
        for (std::int64_t count : type.answerTimeBuckets)
            out << Padded(std::to_string(count), 8);
        out << "\n";
    }
}

void WriteStatsCsv(std::ostream& out, const JournalFigures& figures)
{
    // The header is written as an ordinary record, so every line of the file has the same four
    // columns.
    CsvRow(out, "section", "type", "key", "value");
    // A default JournalRange supplies the open bounds to compare against; an open bound gives an
    // empty value.
    const JournalRange all;
    CsvRow(
        out, "range", "", "since_ms", figures.range.fromMs == all.fromMs ? "" : std::to_string(figures.range.fromMs));
    CsvRow(out, "range", "", "until_ms", figures.range.toMs == all.toMs ? "" : std::to_string(figures.range.toMs));
    for (std::size_t i = 0; i < kJournalOutcomeCount; ++i) {
        const auto outcome = static_cast<JournalOutcome>(i);
        CsvRow(out, "outcome", "", JournalOutcomeName(outcome), std::to_string(figures.counts[outcome]));
    }
    CsvRow(out, "outcome", "", "total", std::to_string(figures.counts.Total()));
    CsvRow(out, "outcome", "", "not_ended", std::to_string(figures.waiting));
    for (const TypeFigures& type : figures.types) {
        const std::string t = std::to_string(type.type);
        // The value is empty when the summary has no samples, so a type without answers never
        // shows a median of zero.
        const auto time = [](const TimeSummary& summary, std::int64_t ms) {
            return summary.count ? std::to_string(ms) : std::string();
        };
        CsvRow(out, "times", t, "answered", std::to_string(type.answered));
        CsvRow(out, "times", t, "answer_median_ms", time(type.answerTime, type.answerTime.medianMs));
        CsvRow(out, "times", t, "answer_p90_ms", time(type.answerTime, type.answerTime.p90Ms));
        CsvRow(out, "times", t, "wait_median_ms", time(type.waitTime, type.waitTime.medianMs));
        CsvRow(out, "times", t, "wait_p90_ms", time(type.waitTime, type.waitTime.p90Ms));
    }
    for (const DeskAnswers& desk : figures.desks)
        CsvRow(out, "desk", "", desk.desk, std::to_string(desk.answered));
    for (std::size_t i = 0; i < kHourSlots; ++i) {
        const std::int64_t start = figures.hourly.firstHourMs + static_cast<std::int64_t>(i) * kMsPerHour;
        CsvRow(out, "hourly", "", LocalMinute(start), std::to_string(figures.hourly.answers[i]));
    }
    for (const TypeFigures& type : figures.types) {
        for (std::size_t b = 0; b < kAnswerTimeBuckets; ++b)
            CsvRow(out, "distribution", std::to_string(type.type), AnswerTimeBucketLabel(b),
                std::to_string(type.answerTimeBuckets[b]));
    }
}

void WriteStatsJson(std::ostream& out, const std::string& journal, const JournalFigures& figures)
{
    const JournalRange all;
    out << "{\n  \"journal\": " << JsonString(journal) << ",\n";
    out << "  \"since_ms\": " << (figures.range.fromMs == all.fromMs ? "null" : std::to_string(figures.range.fromMs))
        << ",\n";
    out << "  \"until_ms\": " << (figures.range.toMs == all.toMs ? "null" : std::to_string(figures.range.toMs))
        << ",\n";
    out << "  \"outcomes\": {";
    for (std::size_t i = 0; i < kJournalOutcomeCount; ++i) {
        const auto outcome = static_cast<JournalOutcome>(i);
        // Every element but the first is preceded by ", ". All the lists here use this pattern, so
        // no trailing comma is written.
        out << (i ? ", " : "") << JsonString(JournalOutcomeName(outcome)) << ": " << figures.counts[outcome];
    }
    out << "},\n  \"total\": " << figures.counts.Total() << ",\n  \"not_ended\": " << figures.waiting << ",\n";
    // The bucket labels are written once; each type's distribution array below holds its counts in
    // this same order.
    out << "  \"distribution_buckets_s\": [";
    for (std::size_t b = 0; b < kAnswerTimeBuckets; ++b)
        out << (b ? ", " : "") << JsonString(AnswerTimeBucketLabel(b));
    out << "],\n  \"types\": [";
    for (std::size_t i = 0; i < figures.types.size(); ++i) {
        const TypeFigures& type = figures.types[i];
        // Types are separated by "," and a newline, so each type object sits on its own line.
        out << (i ? "," : "") << "\n    {\"type\": " << type.type
            << ", \"name\": " << JsonString(RequestTypeName(type.type)) << ", \"answered\": " << type.answered
            << ", \"answer_ms\": " << JsonSummary(type.answerTime) << ", \"wait_ms\": " << JsonSummary(type.waitTime)
            << ", \"distribution\": [";
        for (std::size_t b = 0; b < kAnswerTimeBuckets; ++b)
            out << (b ? ", " : "") << type.answerTimeBuckets[b];
        out << "]}";
    }
    out << "\n  ],\n  \"desks\": [";
    for (std::size_t i = 0; i < figures.desks.size(); ++i)
        out << (i ? ", " : "") << "{\"desk\": " << JsonString(figures.desks[i].desk)
            << ", \"answered\": " << figures.desks[i].answered << "}";
    // first_hour_ms is the exact start of the first slot and first_hour is its local minute;
    // counts[i] covers the hour that starts i hours after it.
    out << "],\n  \"answers_per_hour\": {\"first_hour_ms\": " << figures.hourly.firstHourMs
        << ", \"first_hour\": " << JsonString(LocalMinute(figures.hourly.firstHourMs)) << ", \"counts\": [";
    for (std::size_t i = 0; i < kHourSlots; ++i)
        out << (i ? ", " : "") << figures.hourly.answers[i];
    out << "]}\n}\n";
}

} // namespace kx
