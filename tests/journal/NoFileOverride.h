#pragma once

#include <cstdint>

namespace kx::test {

// Drops the calling thread's power to override file permissions (root's CAP_DAC_OVERRIDE and
// the like) so that a read-only folder is read-only also for a test run as root; threads started
// meanwhile keep the reduced set. Puts it back at the end.
class CNoFileOverride {
public:
    CNoFileOverride();
    ~CNoFileOverride();
    CNoFileOverride(const CNoFileOverride&) = delete;
    CNoFileOverride& operator=(const CNoFileOverride&) = delete;

private:
    bool m_dropped = false;
    std::uint32_t m_effective[2] = {};
};

} // namespace kx::test
