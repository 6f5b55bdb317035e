/*
 * Clears, for the lifetime of a CNoFileOverride, the calling thread's effective capabilities that
 * bypass file permission checks, so that permission tests hold under root. The destructor puts the
 * saved effective sets back. Both steps use the raw capget and capset system calls.
 */
#include "tests/journal/NoFileOverride.h"

#include <initializer_list>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kx::test {

namespace {

bool Capabilities(__user_cap_data_struct (&data)[2], bool set)
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

} // namespace

CNoFileOverride::CNoFileOverride()
{
    __user_cap_data_struct data[2] {};
    if (!Capabilities(data, false))
        return;
    m_effective[0] = data[0].effective;
    m_effective[1] = data[1].effective;
    // Version 3 capabilities span two 32-bit words: cap / 32 picks the word and cap % 32 the bit.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    m_dropped = Capabilities(data, true);
}

CNoFileOverride::~CNoFileOverride()
{
    __user_cap_data_struct data[2] {};
    if (!m_dropped || !Capabilities(data, false))
        return;
    data[0].effective = m_effective[0];
    data[1].effective = m_effective[1];
    Capabilities(data, true);
}

} // namespace kx::test
