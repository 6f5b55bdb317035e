/*
 * Checks CModuleLocator against an ELF reader of the test's own. After LoadMaps, an address inside
 * this program's code or inside libc must Locate to a path ending as expected, to a section index
 * that SectionName reads back as ".text", and to a nonzero offset. Null, tiny, stack and near-top
 * addresses must not Locate, and the location must keep an empty path and a zero section and
 * offset.
 */
#include "crash/ModuleLocator.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string SelfPath()
{
    char path[PATH_MAX];
    // readlink does not add a terminator, so its return count is used as the length. A failure
    // (-1) gives an empty string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

// The name of section `index` in the ELF file at path, read independently of the locator.
std::string SectionName(const std::string& path, unsigned index)
{
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Anything shorter than an ELF header gives "?".
    if (file.size() < sizeof(Elf64_Ehdr))
        return "?";
    Elf64_Ehdr header;
    memcpy(&header, file.data(), sizeof header);
    auto sectionAt = [&](unsigned i) {
        Elf64_Shdr s {};
        // A section header past the end of the file reads as all zero instead of out of bounds.
        if (header.e_shoff + (i + 1) * sizeof s <= file.size())
            memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    if (index >= header.e_shnum)
        return "?";
    Elf64_Shdr names = sectionAt(header.e_shstrndx);
    // sh_name is an offset into the section-name string table, which e_shstrndx selects.
    size_t at = names.sh_offset + sectionAt(index).sh_name;
    // c_str() guarantees a terminator at the end of the file, so a name running to the end stays
    // bounded.
    return at < file.size() ? std::string(file.c_str() + at) : "?";
}

// noinline keeps a real body in this program's code, so its address lies in this executable.
__attribute__((noinline)) int FunctionOfThisProgram(int x)
{
    return x * 3;
}

TEST(ModuleLocatorTest, CodeAddressesNameTheirFileAndTextSection)
{
    auto locator = std::make_unique<kx::CModuleLocator>();
    ASSERT_TRUE(locator->LoadMaps());

    struct Case {
        const char* what;
        uintptr_t address;
        std::string pathSuffix;
    };
    // Each address is two bytes past the entry point, inside the function's code.
    const Case cases[] = {
        {"this program", reinterpret_cast<uintptr_t>(&FunctionOfThisProgram) + 2, SelfPath()},
        {"libc", reinterpret_cast<uintptr_t>(&abort) + 2, "libc.so.6"},
    };
    for (const Case& c : cases) {
        kx::ModuleLocation where;
        ASSERT_TRUE(locator->Locate(c.address, where)) << c.what;
        std::string path = where.path;
        ASSERT_GE(path.size(), c.pathSuffix.size()) << c.what;
        EXPECT_EQ(path.substr(path.size() - c.pathSuffix.size()), c.pathSuffix) << c.what;
        EXPECT_EQ(SectionName(path, where.section), ".text") << c.what;
        EXPECT_GT(where.offset, 0u) << c.what;
    }
}

TEST(ModuleLocatorTest, MemoryOutsideEveryFileHasNoModule)
{
    auto locator = std::make_unique<kx::CModuleLocator>();
    ASSERT_TRUE(locator->LoadMaps());
    int onStack = 0;
    // 0 and 16 lie below every mapping, the stack variable lies in a mapping with no file, and
    // UINTPTR_MAX - 4096 lies above the mappings.
    const uintptr_t addresses[] = {0, 16, reinterpret_cast<uintptr_t>(&onStack), UINTPTR_MAX - 4096};
    for (uintptr_t address : addresses) {
        kx::ModuleLocation where;
        EXPECT_FALSE(locator->Locate(address, where)) << address;
        EXPECT_STREQ(where.path, "") << address;
        EXPECT_EQ(where.section, 0u) << address;
        EXPECT_EQ(where.offset, 0u) << address;
    }
}

} // namespace
