#include "web/WebSessions.h"

#include "web/PasswordHash.h"

#include <algorithm>
#include <chrono>

namespace kx {

std::int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CWebSessions::CWebSessions(std::int64_t idleMs, SteadyClock clock)
    : m_idleMs(idleMs)
    , m_clock(std::move(clock))
{
}

std::string CWebSessions::Open(const std::string& name, std::string& key)
{
    if (m_sessions.size() >= kMaxSessions) {
        // The longest unused goes: a flood of log-ins cannot grow the table.
        const auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
            [](const auto& a, const auto& b) { return a.second.lastUseMs < b.second.lastUseMs; });
        m_sessions.erase(oldest);
    }
    std::string token = RandomToken();
    key = TokenDigest(token);
    m_sessions[key] = Session {name, m_clock()};
    return token;
}

std::string CWebSessions::Find(std::string_view cookieHeader, bool touch)
{
    const std::string token = TokenFromCookie(cookieHeader);
    if (token.empty())
        return {};
    std::string key = TokenDigest(token);
    const auto found = m_sessions.find(key);
    if (found == m_sessions.end() || m_clock() - found->second.lastUseMs >= m_idleMs)
        return {};
    if (touch)
        found->second.lastUseMs = m_clock();
    return key;
}

bool CWebSessions::Touch(const std::string& key)
{
    const auto found = m_sessions.find(key);
    if (found == m_sessions.end() || m_clock() - found->second.lastUseMs >= m_idleMs)
        return false;
    found->second.lastUseMs = m_clock();
    return true;
}

const std::string* CWebSessions::NameOf(const std::string& key) const
{
    const auto found = m_sessions.find(key);
    return found == m_sessions.end() ? nullptr : &found->second.name;
}

void CWebSessions::End(const std::string& key)
{
    m_sessions.erase(key);
}

std::vector<std::string> CWebSessions::Expire(const std::vector<std::string>* names)
{
    std::vector<std::string> ended;
    const std::int64_t now = m_clock();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const bool idle = now - it->second.lastUseMs >= m_idleMs;
        const bool removed = names && std::find(names->begin(), names->end(), it->second.name) == names->end();
        if (idle || removed) {
            ended.push_back(it->first);
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::string CWebSessions::TokenFromCookie(std::string_view cookieHeader)
{
    constexpr std::string_view kName = kCookieName;
    std::size_t at = 0;
    while (at < cookieHeader.size()) {
        std::size_t end = cookieHeader.find(';', at);
        if (end == std::string_view::npos)
            end = cookieHeader.size();
        std::string_view pair = cookieHeader.substr(at, end - at);
        at = end + 1;
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        if (pair.size() != kName.size() + 1 + 64 || pair.substr(0, kName.size()) != kName || pair[kName.size()] != '=')
            continue;
        const std::string_view value = pair.substr(kName.size() + 1);
        if (std::all_of(
                value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::string(value);
    }
    return {};
}

} // namespace kx
