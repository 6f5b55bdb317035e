/*
 * Limits log-ins with two lazily refilled token buckets: Allow reads the clock once, updates the
 * address's and the account's bucket through Level and takes a token from each only when both hold
 * one. Prune bounds each table, and Succeeded drops the account's entry so it restarts full.
 */
#include "web/LoginLimiter.h"

#include <algorithm>
#include <cmath>

namespace kx {

CLoginLimiter::CLoginLimiter(SteadyClock clock)
    : m_clock(std::move(clock))
{
}

double CLoginLimiter::Level(Table& table, const std::string& key, const Rate& rate, std::int64_t now)
{
    if (table.size() >= kMaxTracked && !table.contains(key))
        Prune(table, rate, now);
    Bucket& bucket = table.try_emplace(key, Bucket {rate.burst, now}).first->second;
    // Refill by elapsed milliseconds, capped at burst: an account bucket at 2 that waited 120 s
    // gains 120 × 1/60 = 2 and holds 4.
    bucket.tokens = std::min(rate.burst, bucket.tokens + (now - bucket.atMs) / 1000.0 * rate.perSecond);
    bucket.atMs = now;
    return bucket.tokens;
}

void CLoginLimiter::Prune(Table& table, const Rate& rate, std::int64_t now)
{
    std::erase_if(table, [&](const auto& entry) {
        return entry.second.tokens + (now - entry.second.atMs) / 1000.0 * rate.perSecond >= rate.burst;
    });
    // Still full of fresh attempts: the oldest entry goes, so the table stays bounded.
    if (table.size() >= kMaxTracked)
        table.erase(std::min_element(
            table.begin(), table.end(), [](const auto& a, const auto& b) { return a.second.atMs < b.second.atMs; }));
}

bool CLoginLimiter::Allow(const std::string& address, const std::string& account, int& retrySeconds)
{
    const std::int64_t now = m_clock();
    const double byAddress = Level(m_addresses, address, kPerAddress, now);
    const double byAccount = Level(m_accounts, account, kPerAccount, now);
    if (byAddress >= 1 && byAccount >= 1) {
        m_addresses[address].tokens -= 1;
        m_accounts[account].tokens -= 1;
        retrySeconds = 0;
        return true;
    }
    // Waits until each short bucket reaches one: an address at 0.5 needs 0.5 × 30 = 15 s, an
    // account at 0.25 needs 0.75 × 60 = 45 s, so 45.
    const double wait = std::max(byAddress >= 1 ? 0 : (1 - byAddress) / kPerAddress.perSecond,
        byAccount >= 1 ? 0 : (1 - byAccount) / kPerAccount.perSecond);
    retrySeconds = std::max(1, static_cast<int>(std::ceil(wait - 1e-6))); // the rates are not exact in binary
    return false;
}

void CLoginLimiter::Succeeded(const std::string& account)
{
    m_accounts.erase(account);
}

} // namespace kx
