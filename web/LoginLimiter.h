#pragma once

#include "web/WebSessions.h"

#include <string>
#include <unordered_map>

namespace kx {

// Log-in attempts, limited per address and per account so that passwords cannot be guessed at
// speed: each has a bucket of attempts that refills at a steady rate; an attempt takes one from
// both, and a refused one takes nothing. Owner thread only.
class CLoginLimiter {
public:
    struct Rate {
        double burst; // attempts at once
        double perSecond; // attempts won back per second
    };
    static constexpr Rate kPerAddress {10, 1.0 / 30};
    static constexpr Rate kPerAccount {5, 1.0 / 60};
    static constexpr std::size_t kMaxTracked = 4096; // entries per table; full buckets go first

    explicit CLoginLimiter(SteadyClock clock = SteadyMs);

    // Whether an attempt may be made now (it is then counted); when not, seconds until one may.
    bool Allow(const std::string& address, const std::string& account, int& retrySeconds);
    // A log-in succeeded: the account's bucket is full again.
    void Succeeded(const std::string& account);

private:
    struct Bucket {
        double tokens;
        std::int64_t atMs;
    };
    using Table = std::unordered_map<std::string, Bucket>;
    double Level(Table& table, const std::string& key, const Rate& rate, std::int64_t now);
    static void Prune(Table& table, const Rate& rate, std::int64_t now);

    SteadyClock m_clock;
    Table m_addresses;
    Table m_accounts;
};

} // namespace kx
