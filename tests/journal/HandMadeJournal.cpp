/*
 * Builds the hand-made journal from a fixed list of questions, each placed by its end minute
 * relative to kHandMadeDayStart and by how long before that end it was shown and arrived.
 * WriteJournalRows asks for each row by index, and the lambda turns the matching question into a
 * row. A question with no outcome becomes the one still waiting, arrived an hour before
 * kJournalNow.
 */
#include "tests/journal/HandMadeJournal.h"

#include "tests/support/JournalRows.h"

#include <vector>

namespace kx::test {

namespace {

constexpr std::int64_t kMinute = 60 * 1000;
constexpr std::int64_t kHour = 60 * kMinute;

// ended: minutes after the day's start; shown/arrived: ms before the end (negative: after it).
struct Question {
    const char* outcome;
    std::uint32_t type;
    std::int64_t endedMinute;
    // Any other negative value puts the shown time after the end, as the clock-set-back question
    // does with -10.
    std::int64_t answerMs; // -1: never shown
    std::int64_t waitMs;
};

std::vector<Question> Questions()
{
    std::vector<Question> questions;
    for (int k = 1; k <= 10; ++k)
        questions.push_back({"answered", 0, 12 * 60 - k, 1000 * k, 1500 * k});
    questions.push_back({"answered", 1, 10 * 60 + 15, 700, 800});
    questions.push_back({"answered", 1, 10 * 60 + 30, 500, 900});
    questions.push_back({"answered", 1, 10 * 60 + 45, 40000, 50000});
    questions.push_back({"answered", 2, 9 * 60, -1, 2000});
    questions.push_back({"answered", 3, 12 * 60 + 30, -10, -5});
    questions.push_back({"answered", 9, 0, 3000, 3000});
    questions.push_back({"answered", 9, 30, 3000, 4000});
    questions.push_back({"gone", 0, 12 * 60 + 10, -1, 7000});
    questions.push_back({"gone", 1, 12 * 60 + 10, 100, 7000});
    questions.push_back({"rejected", 0, 8 * 60, 100, 200});
    questions.push_back({"send_failed", 2, 12 * 60 + 20, 100, 200});
    questions.push_back({"stopped", 0, 7 * 60, -1, 200});
    questions.push_back({"forwarded", 3, 6 * 60, 100, 200});
    // A negative minute lands on the day before: -(10 * 60 + 30) minutes from midnight is 13:30 of
    // the previous day.
    questions.push_back({"answered", 0, -(10 * 60 + 30), 999000, 999000}); // yesterday 13:30
    questions.push_back({"answered", 0, -(11 * 60 + 1), 999000, 999000}); // yesterday 12:59
    questions.push_back({"", 1, 0, -1, 0}); // still waiting
    return questions;
}

} // namespace

bool WriteHandMadeJournal(const std::string& path)
{
    const std::vector<Question> questions = Questions();
    return WriteJournalRows(path, questions.size(), [&](std::size_t i) {
        const Question& q = questions[i];
        JournalRow row;
        row.type = q.type;
        row.tag = "q" + std::to_string(i);
        row.clientId = static_cast<std::uint32_t>(i);
        // An empty outcome marks the waiting question: it gets only an arrival time, with no end,
        // shown time, outcome or answer.
        if (!*q.outcome) {
            row.arrivedMs = kJournalNow - kHour;
            return row;
        }
        const std::int64_t ended = kHandMadeDayStart + q.endedMinute * kMinute;
        row.outcome = q.outcome;
        row.endedMs = ended;
        row.arrivedMs = ended - q.waitMs;
        if (q.answerMs != -1)
            row.shownMs = ended - q.answerMs;
        // Only answered rows carry an answer, "OK:" followed by the row index, such as "OK:3" for
        // row 3.
        if (row.outcome == "answered")
            row.answer = "OK:" + std::to_string(i);
        return row;
    });
}

} // namespace kx::test
