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

void DescribeMockQuestion(const QuestionRecord& question, std::string& out)
{
    char numbers[64];
    out.assign("client=");
    AppendMockFieldText(out, question.PeerIp);
    std::snprintf(numbers, sizeof numbers, " socket=%d id=0x%08x tag=\"", question.Socket, question.Id);
    out.append(numbers);
    AppendMockFieldText(out, question.Tag);
    std::snprintf(numbers, sizeof numbers, "\" type=%u(", question.Type);
    out.append(numbers).append(RequestTypeName(question.Type)).append(")");
}

std::string DescribeMockQuestion(const QuestionRecord& question)
{
    std::string out;
    DescribeMockQuestion(question, out);
    return out;
}

void WriteMockLine(std::FILE* lines, std::string_view description, std::initializer_list<std::string_view> outcome)
{
    if (!lines)
        return;
    const std::string time = TimeOfDay(); // short enough to need no memory of its own
    for (const std::string_view part : {std::string_view(time), std::string_view(" "), description})
        std::fwrite(part.data(), 1, part.size(), lines);
    std::fputc(' ', lines);
    for (const std::string_view part : outcome)
        std::fwrite(part.data(), 1, part.size(), lines);
    std::fputc('\n', lines);
    std::fflush(lines);
}

} // namespace kx
