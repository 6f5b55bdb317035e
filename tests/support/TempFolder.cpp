/*
 * Creates a unique folder under /tmp with mkdtemp and removes its whole tree when destroyed.
 */
#include "tests/support/TempFolder.h"

#include <filesystem>
#include <stdlib.h>

namespace kx::test {

CTempFolder::CTempFolder()
{
    char pattern[] = "/tmp/kx_test_XXXXXX";
    if (mkdtemp(pattern))
        m_path = pattern;
}

CTempFolder::~CTempFolder()
{
    if (m_path.empty())
        return;
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Owner rights are restored first, so that a folder a test locked can still be emptied; any
    // errors are ignored.
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

} // namespace kx::test
