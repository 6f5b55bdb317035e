#include "tools/ClientArguments.h"

#include "platform/CodePage.h"
#include "tools/CommandLineOption.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace kx {

namespace {

constexpr std::size_t kMaxTagBytes = 31;
constexpr long long kMaxTimeoutSeconds = 24 * 3600;

// Whole-string integer in [low, high]; decimal, or hexadecimal with 0x.
bool ParseInteger(std::string_view text, long long low, long long high, long long& value)
{
    if (text.empty())
        return false;
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(copy.c_str(), &end, 0);
    if (errno != 0 || end != copy.c_str() + copy.size() || v < low || v > high)
        return false;
    value = v;
    return true;
}

} // namespace

const char* ClientUsage()
{
    return "usage: kx_faq_client [--host 127.0.0.1] [--port 12345] --type coordinate|option|other|double|N\n"
           "                     [--id N] [--tag TEXT] [--delay MS] [--timeout SECONDS] [--write FILE]\n"
           "                     IMAGE.jpg...\n"
           "Sends one question (the images as frames; several images animate with --delay) to the\n"
           "station and prints its answer. --write FILE stores the framed request instead of sending.\n"
           "--host takes a numeric IPv4 address (or localhost); --tag is at most 31 bytes in GBK.\n"
           "exit codes: 0 answer printed, 2 bad arguments, 3 unreadable file, 4 cannot connect,\n"
           "            5 time-out, 6 connection closed without an answer, 7 malformed answer\n";
}

bool ParseClientArguments(int argc, const char* const* argv, ClientArguments& arguments, std::string& error)
{
    arguments = ClientArguments {};
    bool haveType = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            arguments.images.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
            return true;
        }
        static constexpr std::string_view kOptions[]
            = {"--host", "--port", "--type", "--id", "--tag", "--delay", "--timeout", "--write"};
        std::string_view name;
        std::string_view value;
        if (!ReadValuedOption(argc, argv, i, kOptions, name, value, error))
            return false;

        long long number = 0;
        if (name == "--host") {
            std::string host(value == "localhost" ? "127.0.0.1" : value);
            in_addr address;
            if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
                error = "--host needs a numeric IPv4 address: " + std::string(value);
                return false;
            }
            arguments.host = host;
        } else if (name == "--port") {
            if (!ParseInteger(value, 1, 65535, number)) {
                error = "--port needs a number from 1 to 65535: " + std::string(value);
                return false;
            }
            arguments.port = static_cast<std::uint16_t>(number);
        } else if (name == "--type") {
            if (!kxfaq::ParseRequestType(value, arguments.type)) {
                error = "--type needs coordinate, option, other, double or a number: " + std::string(value);
                return false;
            }
            haveType = true;
        } else if (name == "--id") {
            if (!ParseInteger(value, 0, std::numeric_limits<std::uint32_t>::max(), number)) {
                error = "--id needs an unsigned 32-bit number: " + std::string(value);
                return false;
            }
            arguments.id = static_cast<std::uint32_t>(number);
        } else if (name == "--tag") {
            std::string gbk = Utf8ToGbk(value);
            if (GbkToUtf8(gbk) != value || gbk.find('\0') != std::string::npos) {
                error = "--tag cannot be written in GBK: " + std::string(value);
                return false;
            }
            if (gbk.size() > kMaxTagBytes) {
                error = "--tag is longer than 31 bytes in GBK";
                return false;
            }
            arguments.tagGbk = gbk;
        } else if (name == "--delay") {
            if (!ParseInteger(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                    number)) {
                error = "--delay needs a signed 32-bit number of milliseconds: " + std::string(value);
                return false;
            }
            arguments.delayMs = static_cast<std::int32_t>(number);
        } else if (name == "--timeout") {
            if (!ParseInteger(value, 1, kMaxTimeoutSeconds, number)) {
                error = "--timeout needs a number of seconds from 1 to 86400: " + std::string(value);
                return false;
            }
            arguments.timeoutSeconds = static_cast<int>(number);
        } else if (name == "--write") {
            if (value.empty()) {
                error = "--write needs a file name";
                return false;
            }
            arguments.writePath = value;
        }
    }
    if (!haveType) {
        error = "--type is required";
        return false;
    }
    if (arguments.images.empty()) {
        error = "at least one image file is required";
        return false;
    }
    return true;
}

} // namespace kx
