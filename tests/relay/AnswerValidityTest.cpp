// The protocol's rule for an answer, as the forwarder and the client library apply it: one record,
// text and Tag ending in a NUL, the question's Id and Tag, text starting with "OK:".
#include "relay/AnswerValidity.h"

#include "relay/AnswerRecord.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using kx::AnswerFault;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kId = 0x01020304u;

// The answer a station sends to the question kId / tag, text "OK:1".
Bytes Answer(const std::string& tag)
{
    Bytes bytes(kx::kAnswerRecordSize, 0);
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kId >> (8 * i));
    std::memcpy(bytes.data() + 4, tag.data(), std::min<std::size_t>(tag.size(), 31));
    std::memcpy(bytes.data() + 36, "OK:1", 4);
    return bytes;
}

void PutText(Bytes& bytes, const std::string& text)
{
    std::fill(bytes.begin() + 36, bytes.end(), 0);
    std::memcpy(bytes.data() + 36, text.data(), text.size());
}

TEST(AnswerValidityTest, OnlyAWholeAnswerToTheQuestionIsValid)
{
    char tag[32] = "demo";
    char tagWithoutNul[32];
    std::memset(tagWithoutNul, 't', sizeof tagWithoutNul); // echoed as its first 31 bytes
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* questionTag; // null: Id and Tag are not compared
        AnswerFault fault;
    } cases[] = {
        {"the answer", {}, tag, AnswerFault::None},
        {"an empty answer after OK:", [](Bytes& b) { PutText(b, "OK:"); }, tag, AnswerFault::None},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, tag, AnswerFault::Length},
        {"one byte more", [](Bytes& b) { b.push_back(0); }, tag, AnswerFault::Length},
        {"text without NUL", [](Bytes& b) { std::fill(b.begin() + 36, b.end(), 'x'); }, tag,
            AnswerFault::TextWithoutNul},
        {"tag without NUL", [](Bytes& b) { std::fill(b.begin() + 4, b.begin() + 36, 't'); }, tag,
            AnswerFault::TagWithoutNul},
        {"another Id", [](Bytes& b) { ++b[0]; }, tag, AnswerFault::OtherId},
        {"another tag", [](Bytes& b) { b[4] = 'D'; }, tag, AnswerFault::OtherTag},
        {"a question's tag cut to 31 bytes", [](Bytes& b) { std::fill(b.begin() + 4, b.begin() + 35, 't'); },
            tagWithoutNul, AnswerFault::None},
        {"text without OK:", [](Bytes& b) { PutText(b, "ERR:busy"); }, tag, AnswerFault::NotOk},
        {"lower-case ok:", [](Bytes& b) { PutText(b, "ok:1"); }, tag, AnswerFault::NotOk},
        {"an empty text", [](Bytes& b) { PutText(b, ""); }, tag, AnswerFault::NotOk},
        {"no question: another Id and tag",
            [](Bytes& b) {
                ++b[0];
                b[4] = 'D';
            },
            nullptr, AnswerFault::None},
        {"no question: text without OK:", [](Bytes& b) { PutText(b, "ERR"); }, nullptr, AnswerFault::NotOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = Answer("demo");
        if (c.change)
            c.change(bytes);
        EXPECT_EQ(kx::CheckAnswer(bytes.data(), bytes.size(), kId, c.questionTag), c.fault);
    }
    EXPECT_EQ(kx::CheckAnswer(nullptr, kx::kAnswerRecordSize, kId, tag), AnswerFault::Length);
    EXPECT_STREQ(kx::AnswerFaultText(AnswerFault::NotOk), "the answer text does not start with OK:");
}

} // namespace
