#pragma once

#include "platform/HostInfo.h"

#include <ctime>
#include <string>

namespace kx {

// How the alarms are started.
struct AlarmOps {
    void (*machine)(int seconds);
    void (*music)(const std::string& path);
};

// What the station's parts use of the machine, handed down by the application to the panels that
// need it: the real things unless a test hands others. User-interface thread.
struct StationSetup {
    // The folder of cfg.ini and of the answer journal; empty: the station's data folder.
    std::string settingsDirectory;
    // This machine's addresses and name; null: GetHostInfo.
    int (*hostInfo)(HostInfo& info) = nullptr;
    // null: the beep and the sound file.
    const AlarmOps* alarms = nullptr;
    // Where the folder "pic" of saved pictures is made; empty: the station's data folder.
    std::string pictureBase;
    // The local time that names saved pictures; null: the clock.
    std::tm (*localTime)() = nullptr;
    // Receives the crash report path (error_log.txt in the data folder) and the version text when
    // the application starts; null: no crash reporter linked.
    void (*crashSetup)(const std::string& reportPath, const char* versionText) = nullptr;
};

} // namespace kx
