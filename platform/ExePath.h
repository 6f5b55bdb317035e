#pragma once

#include <string>

namespace kx {

// Full path of the running executable (/proc/self/exe); empty if it cannot be read.
std::string ExecutablePath();

// Directory of the executable with a trailing '/'; files such as cfg.ini live there.
std::string ExecutableDir();

// ExecutableDir() + name.
std::string BesideExecutable(const std::string& name);

} // namespace kx
