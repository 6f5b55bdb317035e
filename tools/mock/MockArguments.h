#pragma once

#include "Socket/EngineSettings.h"
#include "pool/PoolSettings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Option questions may be answered with one of the console's six option buttons.
constexpr int kMockOptionCount = 6;
// Bounds of --memory-limit-mb, as of cfg.ini's MemoryLimitMB.
constexpr std::uint32_t kMockMinMemoryLimitMb = 32;
constexpr std::uint32_t kMockMaxMemoryLimitMb = 1048576;

// What kx_faq_mock's command line asks for: where to listen and the rules that answer questions.
struct MockArguments {
    std::string address = "127.0.0.1";
    std::uint16_t port = 12345;
    std::string answerGbk; // --answer as sent, "OK:" + GBK text; empty without --answer
    int option = 0; // --option N (1 to 6); 0 without it
    bool centre = false; // --centre
    std::uint32_t delayMs = 0; // --delay
    std::uint32_t maxSeconds = 0; // --max-seconds; 0 serves until SIGTERM or SIGINT
    bool help = false;
    std::uint32_t memoryLimitMb = 0; // --memory-limit-mb; 0: the engine's default
    // The pool: with --pool (or --pool-sentinels) the station is a front (it publishes its clients'
    // questions) and a desk (it answers the pool's questions by its rules).
    bool pool = false;
    PoolEndpoint poolServer {}; // --pool HOST:PORT
    std::vector<PoolEndpoint> poolSentinels {}; // --pool-sentinels HOST:PORT,...
    std::string poolMaster {}; // --pool-master NAME
    std::string poolName = "kx"; // --pool-name
    std::string stationName {}; // --name; empty: host name and listening port
    bool deskOnly = false; // --desk-only: takes no clients, only answers
    bool frontOnly = false; // --front-only: only publishes
    int claimSeconds = PoolSettings::kDefaultClaimSeconds; // --claim-seconds

    bool operator==(const MockArguments&) const = default;
};

// Parses argv (argv[0] is the program name). On failure returns false with a one-line reason. The
// --answer text must pass the console's checks of a typed answer: not empty, every character in
// GBK, at most 252 bytes. Any thread.
bool ParseMockArguments(int argc, const char* const* argv, MockArguments& arguments, std::string& error);

// The --help text: the options, which rule answers which question and the exit codes.
const char* MockUsage();

// The engine's settings the arguments ask for, alone or in the pool.
EngineSettings MockEngineSettings(const MockArguments& arguments);

} // namespace kx
