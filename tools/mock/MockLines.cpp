#include "tools/mock/MockLines.h"

#include "platform/CodePage.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestType.h"

#include <cstring>
#include <ctime>

namespace kx {

namespace {

// Local wall-clock time with milliseconds, "14:03:07.250".
std::string TimeOfDay()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<long>(now.tv_nsec / 1000000));
    return text;
}

} // namespace

std::string MockLineText(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '.';
    return text;
}

std::string DescribeMockQuestion(const QuestionRecord& question)
{
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", question.Id);
    return "client=" + MockFieldText(question.PeerIp) + " socket=" + std::to_string(question.Socket) + " id=" + id
        + " tag=\"" + MockFieldText(question.Tag) + "\" type=" + std::to_string(question.Type) + "("
        + RequestTypeName(question.Type) + ")";
}

void WriteMockLine(std::FILE* lines, const std::string& description, const std::string& outcome)
{
    if (!lines)
        return;
    const std::string line = TimeOfDay() + " " + description + " " + outcome + "\n";
    std::fwrite(line.data(), 1, line.size(), lines);
    std::fflush(lines);
}

} // namespace kx
