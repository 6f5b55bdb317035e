#include "web/WebSettings.h"

#include "platform/CodePage.h"
#include "platform/IniFile.h"

#include <arpa/inet.h>

namespace kx {

namespace {

constexpr const char* kSection = "KX";
constexpr const char* kFileName = "cfg.ini";

// Plain decimal digits (blanks around them allowed) from 0 to max; false otherwise.
bool ParseBounded(const std::string& text, long max, long& value)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return false;
    const std::size_t last = text.find_last_not_of(" \t");
    long result = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9' || last - first >= 9)
            return false;
        result = result * 10 + (c - '0');
    }
    if (result > max)
        return false;
    value = result;
    return true;
}

} // namespace

WebSettings ReadWebSettings(const std::string& folder, std::vector<std::string>& problems)
{
    WebSettings settings;
    const CIniFile ini(folder.empty() || folder.back() == '/' ? folder : folder + "/");
    // Each key: its text, empty when missing; an invalid one costs a line and keeps the default.
    auto read = [&](const char* key, long min, long max, long fallback) {
        const std::string text = ini.ReadString(kSection, key, kFileName);
        if (text.find_first_not_of(" \t") == std::string::npos)
            return fallback;
        long value = 0;
        if (ParseBounded(text, max, value) && value >= min)
            return value;
        problems.push_back(
            "cfg.ini中" + std::string(key) + "的值无效(" + GbkToUtf8(text) + ")，使用" + std::to_string(fallback));
        return fallback;
    };
    settings.enabled = read("Web", 0, 1, 0) == 1;
    settings.port = static_cast<std::uint16_t>(read("WebPort", 1, 65535, settings.port));
    settings.secure = read("WebSecure", 0, 1, 0) == 1;
    settings.idleMinutes = static_cast<int>(read("WebIdleMinutes", 1, WebSettings::kMaxIdleMinutes, 30));
    const std::string address = ini.ReadString(kSection, "WebAddress", kFileName);
    in_addr parsed {};
    if (address.find_first_not_of(" \t") != std::string::npos) {
        if (inet_pton(AF_INET, address.c_str(), &parsed) == 1)
            settings.address = address;
        else
            problems.push_back("cfg.ini中WebAddress的值无效(" + GbkToUtf8(address) + ")，使用" + settings.address);
    }
    return settings;
}

} // namespace kx
