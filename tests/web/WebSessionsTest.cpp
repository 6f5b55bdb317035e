// Sessions: random tokens kept only as digests, found only through a well-formed cookie, ended by
// log-out, idle time and the removal of their operator.
#include "web/WebSessions.h"

#include "WebTestSupport.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(WebSessionsTest, ATokenIsFoundThroughItsCookieUntilItIsIdleForTooLong)
{
    test::FakeClock clock;
    CWebSessions sessions(60000, clock.Clock());
    std::string key;
    const std::string token = sessions.Open("alice", key);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_NE(key, token); // the table keeps the digest only
    const std::string cookie = "theme=dark; kx_session=" + token + "; other=1";
    EXPECT_EQ(sessions.Find(cookie, true), key);
    ASSERT_NE(sessions.NameOf(key), nullptr);
    EXPECT_EQ(*sessions.NameOf(key), "alice");

    clock.now += 59999; // used just now by the Find above: the idle time counts from there
    EXPECT_EQ(sessions.Find(cookie, false), key);
    EXPECT_TRUE(sessions.Touch(key));
    clock.now += 60000;
    EXPECT_EQ(sessions.Find(cookie, true), "");
    EXPECT_FALSE(sessions.Touch(key));
    EXPECT_EQ(sessions.Expire(nullptr), std::vector<std::string> {key});
    EXPECT_EQ(sessions.Count(), 0u);
}

TEST(WebSessionsTest, TokensAreFreshAndForgedCookiesFindNothing)
{
    CWebSessions sessions(60000);
    std::string key1;
    std::string key2;
    const std::string token = sessions.Open("alice", key1);
    EXPECT_NE(sessions.Open("alice", key2), token);
    std::string forged = token;
    forged[10] = forged[10] == '0' ? '1' : '0';
    for (const std::string& cookie : {std::string(), "kx_session=" + forged, "kx_session=" + token.substr(1),
             "kx_session=" + token + "0", "kx_session=" + std::string(64, 'G'), "KX_SESSION=" + token,
             "xkx_session=" + token, "kx_session = " + token})
        EXPECT_EQ(sessions.Find(cookie, false), "") << cookie;
    EXPECT_EQ(sessions.Find("kx_session=" + token, false), key1);
}

TEST(WebSessionsTest, LogOutAndARemovedOperatorEndSessions)
{
    CWebSessions sessions(60000);
    std::string alice;
    std::string bob;
    const std::string token = sessions.Open("alice", alice);
    sessions.Open("bob", bob);
    const std::vector<std::string> names {"bob"};
    EXPECT_EQ(sessions.Expire(&names), std::vector<std::string> {alice});
    EXPECT_EQ(sessions.Find("kx_session=" + token, false), "");
    sessions.End(bob);
    EXPECT_EQ(sessions.Count(), 0u);
}

TEST(WebSessionsTest, TheTableIsBounded)
{
    test::FakeClock clock;
    CWebSessions sessions(60000, clock.Clock());
    std::string first;
    const std::string oldest = sessions.Open("alice", first);
    for (std::size_t i = 0; i < CWebSessions::kMaxSessions; ++i) {
        ++clock.now;
        std::string key;
        sessions.Open("bob", key);
    }
    EXPECT_EQ(sessions.Count(), CWebSessions::kMaxSessions);
    EXPECT_EQ(sessions.Find("kx_session=" + oldest, false), ""); // the longest unused went
}

} // namespace
} // namespace kx
