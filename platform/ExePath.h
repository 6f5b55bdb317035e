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

} // namespace kx
