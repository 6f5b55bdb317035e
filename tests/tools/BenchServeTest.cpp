// kx_faq_bench --serve answers like the relay: the question's Id and Tag come back unchanged and
// the text starts with "OK:". The client library asks it over 127.0.0.1.

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tools/FaqClient.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(BenchServeTest, EchoesIdAndTagWithAnOkAnswer)
{
    const std::uint16_t port = kx::test::FreeLoopbackPort();
    kx::test::CServerProcess server(
        {KX_FAQ_BENCH_PATH, "--serve", std::to_string(port)}, kx::test::ChildEnvironment({}, {}), "ready");
    ASSERT_TRUE(server.Ready());

    const struct {
        std::uint32_t id;
        const char* tag;
        std::uint32_t type;
    } cases[] = {{0x1234, "demo", 0}, {0xFFFFFFFF, "", 3}, {7, "0123456789012345678901234567890", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
        const auto frame = kx::BuildRequestFrame(c.id, c.tag, c.type, jpeg);
        const kx::ClientAnswer answer = kx::AskQuestion("127.0.0.1", port, frame, 10000);
        ASSERT_EQ(answer.status, kx::ClientStatus::Ok) << answer.error;
        EXPECT_EQ(answer.record.Id, c.id);
        // The tag must come back exactly: the text that was sent, followed by NULs to the field's
        // full width.
        EXPECT_EQ(std::string(answer.record.Tag, sizeof answer.record.Tag),
            std::string(c.tag) + std::string(sizeof answer.record.Tag - std::strlen(c.tag), '\0'));
        // The answer is compared up to its first NUL.
        EXPECT_EQ(std::string(answer.record.Answer), "OK:bench");
    }
    const kx::test::ChildOutcome end = server.Stop();
    // Stop must end the bench with exit status 0, and its output must report no answer errors.
    EXPECT_TRUE(end.Exited(0)) << end.status;
    EXPECT_NE(end.out.find("answer_errors=0"), std::string::npos) << end.out;
}

} // namespace
