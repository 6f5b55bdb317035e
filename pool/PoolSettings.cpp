#include "pool/PoolSettings.h"

#include "platform/CodePage.h"
#include "platform/IniFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

namespace {

constexpr const char* kSection = "KX";
constexpr std::size_t kMaxPasswordBytes = 512;

bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
        || c == '_';
}

// Whole-string decimal integer in [low, high].
bool ParseNumber(std::string_view text, long low, long high, long& value)
{
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    value = v;
    return true;
}

std::string Trimmed(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

bool ParsePoolEndpoint(std::string_view text, PoolEndpoint& endpoint)
{
    const std::size_t colon = text.rfind(':');
    if (colon == 0 || colon == std::string_view::npos || colon > 253)
        return false;
    const std::string_view host = text.substr(0, colon);
    for (char c : host)
        if (!IsHostCharacter(c))
            return false;
    long port = 0;
    if (!ParseNumber(text.substr(colon + 1), 1, 65535, port))
        return false;
    endpoint.host = std::string(host);
    endpoint.port = static_cast<std::uint16_t>(port);
    return true;
}

bool ParsePoolEndpointList(std::string_view text, std::vector<PoolEndpoint>& endpoints)
{
    std::vector<PoolEndpoint> parsed;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(", \t", at);
        const std::string_view item = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
        if (!item.empty()) {
            PoolEndpoint endpoint;
            if (!ParsePoolEndpoint(item, endpoint))
                return false;
            parsed.push_back(endpoint);
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    endpoints = std::move(parsed);
    return true;
}

std::string PoolEndpointText(const PoolEndpoint& endpoint)
{
    return endpoint.host + ":" + std::to_string(endpoint.port);
}

bool IsValidPoolName(std::string_view name)
{
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name)
        if (!IsHostCharacter(c))
            return false;
    return true;
}

bool IsValidStationName(std::string_view name)
{
    if (name.empty() || name.size() > 64)
        return false;
    // UTF-8 sequences are checked for their shape; the names travel as bytes.
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c <= 0x20 || c == 0x7f || c == '|')
                return false;
            ++i;
            continue;
        }
        std::size_t tail = 0;
        if (c >= 0xc2 && c <= 0xdf)
            tail = 1;
        else if (c >= 0xe0 && c <= 0xef)
            tail = 2;
        else if (c >= 0xf0 && c <= 0xf4)
            tail = 3;
        if (tail == 0 || i + tail >= name.size())
            return false;
        for (std::size_t k = 1; k <= tail; ++k)
            if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80)
                return false;
        i += tail + 1;
    }
    return true;
}

std::string DefaultStationName(std::uint16_t listenPort)
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::snprintf(host, sizeof host, "station");
    std::string name = std::string(host) + ":" + std::to_string(listenPort);
    return IsValidStationName(name) ? name : "station:" + std::to_string(listenPort);
}

std::string PoolSettingsProblem(const PoolSettings& settings)
{
    if (!IsValidPoolName(settings.name))
        return "号池名称无效(" + settings.name + ")";
    if (!settings.stationName.empty() && !IsValidStationName(settings.stationName))
        return "站名无效(" + settings.stationName + ")";
    if (settings.claimSeconds < PoolSettings::kMinClaimSeconds
        || settings.claimSeconds > PoolSettings::kMaxClaimSeconds)
        return "号池认领时间无效(" + std::to_string(settings.claimSeconds) + "秒)";
    if (settings.sentinels.empty()) {
        if (settings.server.host.empty() || settings.server.port == 0)
            return "号池地址无效(" + PoolEndpointText(settings.server) + ")";
        return {};
    }
    if (settings.master.empty() || !IsValidStationName(settings.master))
        return "设置了PoolSentinels但PoolMaster无效(" + settings.master + ")";
    return {};
}

PoolSettings ReadPoolSettings(const CIniFile& ini, const char* fileName, std::vector<std::string>& problems)
{
    PoolSettings settings;
    // cfg.ini is GBK like every file the station shares with its older tools; the pool works in UTF-8.
    auto text = [&](const char* key) { return GbkToUtf8(Trimmed(ini.ReadString(kSection, key, fileName))); };
    auto invalid = [&](const char* key, const std::string& value, const std::string& keeping) {
        problems.push_back(std::string("cfg.ini中") + key + "的值无效(" + value + ")，" + keeping);
    };
    long number = 0;

    const std::string pool = text("Pool");
    if (!pool.empty() && !ParseNumber(pool, 0, 1, number))
        invalid("Pool", pool, "号池不启用");
    else
        settings.enabled = !pool.empty() && number == 1;

    if (const std::string host = text("PoolHost"); !host.empty()) {
        PoolEndpoint endpoint;
        if (ParsePoolEndpoint(host + ":1", endpoint))
            settings.server.host = host;
        else
            invalid("PoolHost", host, "使用" + settings.server.host);
    }
    if (const std::string port = text("PoolPort"); !port.empty()) {
        if (ParseNumber(port, 1, 65535, number))
            settings.server.port = static_cast<std::uint16_t>(number);
        else
            invalid("PoolPort", port, "使用" + std::to_string(settings.server.port));
    }
    if (const std::string name = text("PoolName"); !name.empty()) {
        if (IsValidPoolName(name))
            settings.name = name;
        else
            invalid("PoolName", name, "使用" + settings.name);
    }
    if (const std::string station = text("StationName"); !station.empty()) {
        if (IsValidStationName(station))
            settings.stationName = station;
        else
            invalid("StationName", station, "使用主机名和端口");
    }
    if (const std::string claim = text("PoolClaimSeconds"); !claim.empty()) {
        if (ParseNumber(claim, PoolSettings::kMinClaimSeconds, PoolSettings::kMaxClaimSeconds, number))
            settings.claimSeconds = static_cast<int>(number);
        else
            invalid("PoolClaimSeconds", claim, "使用" + std::to_string(settings.claimSeconds) + "秒");
    }
    if (const std::string sentinels = text("PoolSentinels"); !sentinels.empty()) {
        if (!ParsePoolEndpointList(sentinels, settings.sentinels))
            invalid("PoolSentinels", sentinels, "直接连接" + PoolEndpointText(settings.server));
    }
    settings.master = text("PoolMaster");
    settings.passwordFile = text("PoolPasswordFile");
    return settings;
}

int WritePoolSettings(const CIniFile& ini, const char* fileName, const PoolSettings& settings)
{
    std::string sentinels;
    for (const PoolEndpoint& endpoint : settings.sentinels)
        sentinels += (sentinels.empty() ? "" : ",") + PoolEndpointText(endpoint);
    int ok = 1;
    ok &= ini.WriteInt("Pool", kSection, fileName, settings.enabled ? 1 : 0);
    ok &= ini.WriteString(kSection, "PoolHost", settings.server.host.c_str(), fileName);
    ok &= ini.WriteInt("PoolPort", kSection, fileName, settings.server.port);
    ok &= ini.WriteString(kSection, "PoolName", settings.name.c_str(), fileName);
    ok &= ini.WriteString(kSection, "StationName", Utf8ToGbk(settings.stationName).c_str(), fileName);
    ok &= ini.WriteInt("PoolClaimSeconds", kSection, fileName, settings.claimSeconds);
    ok &= ini.WriteString(kSection, "PoolSentinels", sentinels.c_str(), fileName);
    ok &= ini.WriteString(kSection, "PoolMaster", settings.master.c_str(), fileName);
    ok &= ini.WriteString(kSection, "PoolPasswordFile", Utf8ToGbk(settings.passwordFile).c_str(), fileName);
    return ok;
}

bool ReadPoolPassword(const PoolSettings& settings, std::string& password, std::string& problem)
{
    password.clear();
    problem.clear();
    if (const char* fromEnvironment = std::getenv("KX_POOL_PASSWORD")) {
        password = fromEnvironment;
        return true;
    }
    if (settings.passwordFile.empty())
        return true;
    const std::string& path = settings.passwordFile;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        problem = "号池密码文件无法打开(" + path + ")";
        return false;
    }
    struct stat info { };
    bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (usable && (info.st_uid != geteuid() || (info.st_mode & 077) != 0)) {
        close(fd);
        problem = "号池密码文件不是只有本用户可读(" + path + ")";
        return false;
    }
    char buffer[kMaxPasswordBytes + 1];
    std::size_t length = 0;
    while (usable && length < sizeof buffer) {
        const ssize_t n = read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            usable = false;
        if (n <= 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    const std::string_view text(buffer, length);
    const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
    if (!usable || line.size() > kMaxPasswordBytes) {
        problem = "号池密码文件无法读取(" + path + ")";
        return false;
    }
    password.assign(line);
    return true;
}

} // namespace kx
