#include "platform/ExePath.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir()
{
    std::string path = ExecutablePath();
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return path.substr(0, slash + 1);
}

std::string BesideExecutable(const std::string& name)
{
    return ExecutableDir() + name;
}

std::string DataFileFor(const std::string& exeDir, const std::string& name)
{
    auto isFile = [](const std::string& path) {
        struct stat info { };
        return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    };
    const std::string beside = exeDir + name;
    if (isFile(beside))
        return beside;
    // An installed tree: <prefix>/bin/kx_faq_server and <prefix>/share/kx_faq_server/<name>.
    const std::string installed = exeDir + "../share/kx_faq_server/" + name;
    return isFile(installed) ? installed : beside;
}

std::string DataFile(const std::string& name)
{
    return DataFileFor(ExecutableDir(), name);
}

} // namespace kx
