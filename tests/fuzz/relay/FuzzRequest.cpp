// One request message as the engine hands it over: parse it, walk its payload, answer it.
#include "platform/CodePage.h"
#include "relay/AnswerRecord.h"
#include "relay/ImageContainer.h"
#include "relay/QuestionRecord.h"
#include "relay/RequestType.h"

#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kx::QuestionRecord record;
    // Inputs the parser rejects end the run; only parsed records go on to the payload walk and the
    // answer.
    if (kx::ParseRequest(data, size, record) != kx::RequestParseResult::Ok)
        return 0;
    kx::ImageContainer container = kx::WalkImageContainer(record.Data.get(), record.DataLength);
    for (const auto& frame : container.Frames) {
        // Traps when a frame reaches past DataLength, so the fuzzer keeps the input as a failure.
        if (frame.Offset + frame.Length > record.DataLength)
            __builtin_trap();
    }
    (void)kx::RequestTypeName(record.Type);
    // The tag is read up to its first NUL and taken from GBK to UTF-8, then back to GBK with the
    // "OK:" prefix for the answer, which exercises both conversions on request bytes.
    std::string tag = kx::GbkToUtf8(std::string_view(record.Tag, std::strlen(record.Tag)));

    kx::AnswerRecord answer;
    kx::BuildAnswerRecord(record, kx::Utf8ToGbk("OK:" + tag), answer);
    std::uint8_t bytes[kx::kAnswerRecordSize];
    kx::WriteAnswerRecord(answer, bytes);
    return 0;
}
