#include "platform/ExePath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

namespace {

constexpr const char* kStationFolderName = "kx_faq_server";

bool IsAbsolute(const char* path)
{
    return path && path[0] == '/';
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The account's home folder from the user database; empty when there is none.
std::string AccountHome()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return IsAbsolute(found->pw_dir) ? std::string(found->pw_dir) : std::string();
}

// Creates path and each missing folder above it with mode 0700; existing ones are left as they are.
// 0 or the errno of the first folder that could not be made.
int MakeFolders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            return 0;
    }
}

// Why folder may not keep the station's files; empty when it may. A folder of the user's own is made
// private (0700) on the way, through a descriptor opened without following a link, so that a link
// swapped in meanwhile is never changed; a link, anything but a folder or someone else's folder is
// left as it is.
std::string ClaimFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info { };
    if (fd < 0) {
        const int error = errno;
        if (lstat(folder.c_str(), &info) != 0)
            return std::string("无法读取: ") + std::strerror(errno);
        if (S_ISLNK(info.st_mode))
            return "是符号链接";
        if (!S_ISDIR(info.st_mode))
            return "不是文件夹";
        if (info.st_uid != geteuid())
            return "不属于当前用户";
        return std::string("无法读取: ") + std::strerror(error);
    }
    std::string problem;
    if (fstat(fd, &info) != 0)
        problem = std::string("无法读取: ") + std::strerror(errno);
    else if (info.st_uid != geteuid())
        problem = "不属于当前用户";
    else if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        problem = std::string("无法设为私有: ") + std::strerror(errno);
    close(fd);
    return problem;
}

} // namespace

bool IsWritableFolder(const std::string& folder)
{
    return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

StationDataFolder ChooseStationDataFolder(
    const std::string& exeDir, bool exeDirWritable, const char* xdgDataHome, const char* home)
{
    StationDataFolder choice;
    choice.directory = exeDir;
    if (exeDirWritable)
        return choice;

    // Relative values are invalid by the base directory rules and are ignored.
    std::string base;
    if (IsAbsolute(xdgDataHome)) {
        base = WithoutTrailingSlashes(xdgDataHome);
    } else {
        const std::string homeFolder = IsAbsolute(home) ? std::string(home) : AccountHome();
        if (!homeFolder.empty())
            base = WithoutTrailingSlashes(homeFolder) + "/.local/share";
    }
    choice.kind = StationDataFolder::Kind::Refused;
    if (base.empty()) {
        choice.userFolder = std::string("~/.local/share/") + kStationFolderName;
        choice.problem = "没有主文件夹";
        return choice;
    }
    choice.userFolder = (base == "/" ? base : base + "/") + kStationFolderName;

    if (const int error = MakeFolders(choice.userFolder); error != 0) {
        choice.problem = std::string("无法创建: ") + std::strerror(error);
        return choice;
    }
    // Someone else's folder, or a link planted in its place, would take the settings and reports
    // wherever it points; a folder others may write lets them plant links in it.
    choice.problem = ClaimFolder(choice.userFolder);
    if (choice.problem.empty()) {
        choice.kind = StationDataFolder::Kind::UserData;
        choice.directory = choice.userFolder + "/";
    }
    return choice;
}

const StationDataFolder& StationDataLocation()
{
    static const StationDataFolder choice = [] {
        const std::string exeDir = ExecutableDir();
        return ChooseStationDataFolder(
            exeDir, IsWritableFolder(exeDir), secure_getenv("XDG_DATA_HOME"), secure_getenv("HOME"));
    }();
    return choice;
}

std::string StationDataDirectory()
{
    return StationDataLocation().directory;
}

std::string StationDataPath(const std::string& name)
{
    return StationDataDirectory() + name;
}

std::string StationDataRefusal(const std::string& folder)
{
    const StationDataFolder& choice = StationDataLocation();
    return choice.kind == StationDataFolder::Kind::Refused && folder == choice.directory ? choice.problem
                                                                                         : std::string();
}

std::string StationDataNotice(const StationDataFolder& folder)
{
    switch (folder.kind) {
    case StationDataFolder::Kind::UserData:
        return "数据文件夹: " + folder.userFolder;
    case StationDataFolder::Kind::Refused:
        return "数据文件夹不可用: " + folder.userFolder + " (" + folder.problem + ")";
    case StationDataFolder::Kind::BesideExecutable:
        break;
    }
    return {};
}

} // namespace kx
