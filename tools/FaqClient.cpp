#include "tools/FaqClient.h"

#include "platform/CodePage.h"
#include "relay/ImageContainer.h"
#include "relay/RequestHeader.h"
#include "relay/WireBytes.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>

namespace kx {

namespace {

constexpr std::size_t kLengthPrefix = 4;

} // namespace

std::vector<std::uint8_t> BuildRequestFrame(
    std::uint32_t id, std::string_view tagGbk, std::uint32_t type, std::span<const std::uint8_t> payload)
{
    RequestHeader header {};
    header.Id = id;
    std::size_t tagLength = GbkPrefixLength(tagGbk, sizeof header.Tag - 1);
    std::memcpy(header.Tag, tagGbk.data(), tagLength);
    header.Type = type;
    header.DataLength = static_cast<std::uint32_t>(payload.size());

    std::vector<std::uint8_t> frame(kLengthPrefix + kRequestHeaderSize + payload.size());
    WriteLe32(frame.data(), static_cast<std::uint32_t>(kRequestHeaderSize + payload.size()));
    std::uint8_t headerBytes[kRequestHeaderSize];
    WriteRequestHeader(header, headerBytes);
    std::memcpy(frame.data() + kLengthPrefix, headerBytes, sizeof headerBytes);
    if (!payload.empty())
        std::memcpy(frame.data() + kLengthPrefix + kRequestHeaderSize, payload.data(), payload.size());
    return frame;
}

ClientAnswer AskQuestion(
    const std::string& host, std::uint16_t port, std::span<const std::uint8_t> frame, int timeoutMs)
{
    const kxfaq::Result result = kxfaq::AskFramed(
        host, port, std::vector<std::uint8_t>(frame.begin(), frame.end()), std::chrono::milliseconds(timeoutMs));
    ClientAnswer answer;
    answer.status = result.status;
    answer.error = result.error;
    if (result)
        ReadAnswerRecord(result.answer.record.data(), result.answer.record.size(), answer.record);
    return answer;
}

int RunFaqClient(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    ClientArguments arguments;
    std::string error;
    if (!ParseClientArguments(argc, argv, arguments, error)) {
        err << "kx_faq_client: " << error << " (see --help)\n";
        return static_cast<int>(ClientStatus::BadArguments);
    }
    if (arguments.help) {
        out << ClientUsage();
        return static_cast<int>(ClientStatus::Ok);
    }

    kxfaq::Question question;
    question.type = arguments.type;
    question.id = arguments.id;
    question.tag = GbkToUtf8(arguments.tagGbk); // checked to come back unchanged
    question.delayMs = arguments.delayMs;
    question.frames.resize(arguments.images.size());
    std::uint64_t total = kRequestHeaderSize + kImageContainerHeaderSize;
    for (std::size_t i = 0; i < question.frames.size(); ++i) {
        if (kxfaq::ReadImageFile(arguments.images[i], question.frames[i], &error) != ClientStatus::Ok) {
            err << "kx_faq_client: " << error << "\n";
            return static_cast<int>(ClientStatus::UnreadableFile);
        }
        total += 4 + question.frames[i].size();
    }
    if (total > std::numeric_limits<std::uint32_t>::max()) {
        err << "kx_faq_client: the images do not fit one request (4 GiB)\n";
        return static_cast<int>(ClientStatus::UnreadableFile);
    }
    std::vector<std::uint8_t> frame;
    if (const ClientStatus built = kxfaq::BuildRequest(question, frame, &error); built != ClientStatus::Ok) {
        err << "kx_faq_client: " << error << "\n";
        return static_cast<int>(built);
    }

    if (!arguments.writePath.empty()) {
        std::ofstream file(arguments.writePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        file.close();
        if (!file) {
            err << "kx_faq_client: cannot write " << arguments.writePath << "\n";
            return static_cast<int>(ClientStatus::UnreadableFile);
        }
        return static_cast<int>(ClientStatus::Ok);
    }

    const kxfaq::Result answer
        = kxfaq::AskFramed(arguments.host, arguments.port, frame, std::chrono::seconds(arguments.timeoutSeconds));
    if (!answer) {
        err << "kx_faq_client: " << answer.error << "\n";
        return static_cast<int>(answer.status);
    }
    out << answer.answer.text << "\n";
    return static_cast<int>(ClientStatus::Ok);
}

} // namespace kx
