#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kx {

// Reads the option word argv[i] of a command line whose options all take a value: "--name=value",
// or "--name" with its value in the next word (i then moves past it). false with a one-line reason
// when the name is not one of `known` or the value is missing. Any thread.
inline bool ReadValuedOption(int argc, const char* const* argv, int& i, std::span<const std::string_view> known,
    std::string_view& name, std::string_view& value, std::string& error)
{
    const std::string_view arg = argv[i];
    name = arg;
    value = {};
    const auto eq = arg.find('=');
    if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
    }
    bool isKnown = false;
    for (const std::string_view option : known)
        isKnown = isKnown || name == option;
    if (!isKnown) {
        error = "unknown option " + std::string(name);
        return false;
    }
    if (eq == std::string_view::npos) {
        if (i + 1 >= argc) {
            error = "missing value for " + std::string(name);
            return false;
        }
        value = argv[++i];
    }
    return true;
}

} // namespace kx
