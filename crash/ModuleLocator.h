#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace kx {

// Where an address lies: the file-backed module that maps it, the ELF section (index in the
// section header table) and the offset in that section.
struct ModuleLocation {
    const char* path = ""; // empty when the address is outside every file-backed mapping
    unsigned section = 0;
    uint64_t offset = 0;
};

// Looks addresses up in this process's mappings (/proc/self/maps) and in the ELF section headers of
// the mapped files. Async-signal-safe (open/read/pread/close only, fixed buffers), not reentrant:
// give each user its own instance, and keep instances static (they hold the whole map text).
class CModuleLocator {
public:
    CModuleLocator() = default;
    CModuleLocator(const CModuleLocator&) = delete;
    CModuleLocator& operator=(const CModuleLocator&) = delete;

    // Takes a snapshot of the mappings; false if it could not be read. Single thread.
    bool LoadMaps();
    // Fills `where` for address (path, section 0 and offset 0 when no section holds it); true when a
    // section matched. The path stays valid until the next call. Single thread.
    bool Locate(uintptr_t address, ModuleLocation& where);

private:
    bool LocateInFile(uint64_t fileOffset, ModuleLocation& where) const;

    static constexpr size_t kMapsBytes = size_t(1) << 20;
    size_t m_mapsUsed = 0;
    char m_path[PATH_MAX] = {};
    char m_maps[kMapsBytes];
};

} // namespace kx
