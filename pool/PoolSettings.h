#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class CIniFile;

// A Redis server or a sentinel: a host name or IPv4 address and a port.
struct PoolEndpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const PoolEndpoint&) const = default;
};

// The pool's settings (cfg.ini, [KX]): Pool, PoolHost, PoolPort, PoolName, StationName,
// PoolClaimSeconds, PoolSentinels, PoolMaster, PoolPasswordFile. The password itself is never here:
// it comes from the environment (KX_POOL_PASSWORD) or the file PoolPasswordFile names.
struct PoolSettings {
    static constexpr int kDefaultClaimSeconds = 15;
    static constexpr int kMinClaimSeconds = 2;
    static constexpr int kMaxClaimSeconds = 3600;

    bool enabled = false; // Pool=1; off (the default) keeps the station on its own, with no Redis
    PoolEndpoint server {"127.0.0.1", 6379}; // PoolHost, PoolPort: used when there are no sentinels
    std::string name = "kx"; // PoolName: the first part of every key
    std::string stationName; // StationName; empty: the host name and the listening port
    int claimSeconds = kDefaultClaimSeconds; // PoolClaimSeconds: a desk's hold lasts so long unrenewed
    std::vector<PoolEndpoint> sentinels; // PoolSentinels: ask these for the primary of `master`
    std::string master; // PoolMaster: the name the sentinels monitor
    std::string passwordFile; // PoolPasswordFile: a file only its owner may read; empty: none

    bool operator==(const PoolSettings&) const = default;
};

// "host:port" with a port from 1 to 65535 and a host of letters, digits, '.', '-' and '_'.
// Any thread.
bool ParsePoolEndpoint(std::string_view text, PoolEndpoint& endpoint);
// Endpoints separated by commas or blanks; false (and nothing kept) when one of them is not one.
bool ParsePoolEndpointList(std::string_view text, std::vector<PoolEndpoint>& endpoints);
std::string PoolEndpointText(const PoolEndpoint& endpoint);

// A pool name: 1 to 32 of letters, digits, '_', '.' and '-' (it begins every key).
bool IsValidPoolName(std::string_view name);
// A station or desk name: 1 to 64 bytes of UTF-8 without blanks, control characters or '|'.
bool IsValidStationName(std::string_view name);
// The station's default name: its host name and listening port, "host:port".
std::string DefaultStationName(std::uint16_t listenPort);

// Why the settings cannot be used (the event-log line, UTF-8); empty when they can. The station
// name is checked only when set. Any thread.
std::string PoolSettingsProblem(const PoolSettings& settings);

// cfg.ini's pool keys under [KX]; a key that is missing keeps its default, and a value that cannot
// be used keeps the default too, with one event-log line for it in `problems`. User-interface
// thread (the settings file's contract).
PoolSettings ReadPoolSettings(const CIniFile& ini, const char* fileName, std::vector<std::string>& problems);
// Writes every key of `settings` (the password file's name, never a password). 1 on success.
int WritePoolSettings(const CIniFile& ini, const char* fileName, const PoolSettings& settings);

// The Redis password: KX_POOL_PASSWORD when it is set, else the first line of PoolPasswordFile when
// that is set, else none (an empty password). The file must be a regular file of this user that
// no one else may read or write (mode 0600 or 0400) and is read without following a symbolic link;
// false with the event-log line in `problem` (which never holds the password) otherwise. Any
// thread.
bool ReadPoolPassword(const PoolSettings& settings, std::string& password, std::string& problem);

} // namespace kx
