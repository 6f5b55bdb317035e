#pragma once

#include <string>

namespace kx {

// Full path of the running executable (/proc/self/exe); empty if it cannot be read.
std::string ExecutablePath();

// Directory of the executable with a trailing '/'; files such as cfg.ini live there.
std::string ExecutableDir();

// ExecutableDir() + name.
std::string BesideExecutable(const std::string& name);

// A read-only data file that ships with the station (alarm.mp3): beside the executable when it is
// there (a portable copy, the build tree), else in an installed tree's share/kx_faq_server beside
// its bin folder when it is there, else the path beside the executable. Any thread.
std::string DataFile(const std::string& name);

// DataFile's choice for an executable in exeDir (ending in '/'). Any thread.
std::string DataFileFor(const std::string& exeDir, const std::string& name);

// Where the station keeps the files it writes: cfg.ini, pic/, trace/, error_log.txt, journal.sqlite.
struct StationDataFolder {
    enum class Kind {
        BesideExecutable, // a portable copy: the executable's folder can be written
        UserData, // the user's data folder, $XDG_DATA_HOME/kx_faq_server
        Refused, // the user's data folder is not safe to use; the files stay beside the executable,
                 // where nothing can be written
    };
    Kind kind = Kind::BesideExecutable;
    std::string directory; // where the files go, with a trailing '/'
    std::string userFolder; // UserData and Refused: the user's data folder, without a trailing '/'
    std::string problem; // Refused: why, a short UTF-8 phrase for the event log
};

// The choice for an executable in exeDir (ending in '/') whose folder is writable or not, with the
// environment's XDG_DATA_HOME and HOME (null when unset). A writable folder keeps the files. Else
// they go to xdgDataHome/kx_faq_server, or home/.local/share/kx_faq_server when xdgDataHome is
// unset, empty or relative (home: the account's home folder when unset, empty or relative); the
// folder and missing parents are created with mode 0700, and an existing folder of the effective
// user is made 0700. A folder that is a symbolic link, is no folder or does not belong to the
// effective user is refused, never used or changed. Any thread.
StationDataFolder ChooseStationDataFolder(
    const std::string& exeDir, bool exeDirWritable, const char* xdgDataHome, const char* home);

// Whether the calling process may create files in folder (its effective ids). Any thread.
bool IsWritableFolder(const std::string& folder);

// The station's choice for this executable, made once, on the first call (the station makes it at
// start-up); the environment is not read in a set-user-id or set-group-id process. Any thread.
const StationDataFolder& StationDataLocation();

// StationDataLocation().directory, and that + name. Any thread.
std::string StationDataDirectory();
std::string StationDataPath(const std::string& name);

// Why folder may not keep files: the problem of the station's data folder when folder is where that
// refused choice leaves the files; empty for any other folder. Any thread.
std::string StationDataRefusal(const std::string& folder);

// The event-log line that tells where the files are: "数据文件夹: <folder>" for the user's data
// folder, "数据文件夹不可用: <folder> (<problem>)" when it was refused; empty for a portable copy.
// Any thread.
std::string StationDataNotice(const StationDataFolder& folder);

} // namespace kx
