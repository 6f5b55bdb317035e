#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx {

// Milliseconds on a clock that never goes back; tests pass their own.
using SteadyClock = std::function<std::int64_t()>;
std::int64_t SteadyMs();

// The logged-in browsers: a session is a random 256-bit token the browser keeps in a cookie; the
// table keeps only the token's digest and the operator's name. A session ends at log-out, when it
// was not used for the idle time, or when its operator is removed. Owner thread only.
class CWebSessions {
public:
    static constexpr const char* kCookieName = "kx_session";
    static constexpr std::size_t kMaxSessions = 1000;

    CWebSessions(std::int64_t idleMs, SteadyClock clock = SteadyMs);

    // A new session for name: its token (for the cookie) and its key (the digest, for the desks).
    std::string Open(const std::string& name, std::string& key);
    // The key of the live session whose token the Cookie header carries; empty when none. A found
    // session counts as used now when touch is true.
    std::string Find(std::string_view cookieHeader, bool touch);
    // Uses a session by its key; false when it has ended.
    bool Touch(const std::string& key);
    const std::string* NameOf(const std::string& key) const;
    void End(const std::string& key);
    // Ends the sessions idle for too long and those whose operator is not in names (null: keep
    // all names); their keys.
    std::vector<std::string> Expire(const std::vector<std::string>* names);
    std::size_t Count() const { return m_sessions.size(); }

    // The token in a Cookie header: the value of kCookieName when it is 64 lower-case hex digits.
    static std::string TokenFromCookie(std::string_view cookieHeader);

private:
    struct Session {
        std::string name;
        std::int64_t lastUseMs = 0;
    };
    std::int64_t m_idleMs;
    SteadyClock m_clock;
    std::unordered_map<std::string, Session> m_sessions; // by the token's digest
};

} // namespace kx
