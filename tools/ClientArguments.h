#pragma once

#include "kxfaq/client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

// Exit codes of kx_faq_client, one per way a test question can fail: the client library's statuses.
using ClientStatus = kxfaq::Status;

// What the command line asks for.
struct ClientArguments {
    std::string host = "127.0.0.1";
    std::uint16_t port = 12345;
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::string tagGbk; // already converted, at most 31 bytes
    std::int32_t delayMs = 100;
    int timeoutSeconds = 60;
    std::string writePath; // empty: send to the station
    std::vector<std::string> images;
    bool help = false;
};

// Parses argv (argv[0] is the program name). On failure returns false with a one-line reason.
// Any thread.
bool ParseClientArguments(int argc, const char* const* argv, ClientArguments& arguments, std::string& error);

// The --help text, exit codes included.
const char* ClientUsage();

} // namespace kx
