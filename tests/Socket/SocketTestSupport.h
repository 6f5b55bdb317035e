/*
 * Helpers for socket tests: a temporary directory that deletes itself, readers for one file or a
 * whole tree, a builder for length-prefixed frames and a repeatable byte generator. CTempDir owns
 * its directory for its own lifetime, and ReadTree walks a tree and joins the contents of each
 * regular file, read through ReadAll.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kx::test {

// A fresh directory under the system temp folder, removed with everything in it at scope end.
class CTempDir {
public:
    CTempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_socket_XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place with a unique suffix; if it fails, m_path stays
        // empty, so Path() is empty and the destructor removes nothing.
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~CTempDir()
    {
        // Removal errors go into this code and are dropped, so the destructor never throws.
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // The directory with a trailing '/'.
    std::string Dir() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

inline std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file below `root`, read whole, concatenated.
inline std::string ReadTree(const std::filesystem::path& root)
{
    std::string all;
    // Given an error code, the iterator constructor does not throw, so a missing root gives an
    // empty string. Files are joined in directory iteration order, which is unspecified.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
        if (entry.is_regular_file())
            all += ReadAll(entry.path());
    return all;
}

// 4-byte little-endian length followed by the body.
inline std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& body)
{
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out(4 + body.size());
    // Example: a 5-byte body gives 05 00 00 00 and then the body.
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    if (!body.empty())
        std::memcpy(out.data() + 4, body.data(), body.size());
    return out;
}

inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(size);
    // The same size and seed always give the same bytes, so sent and received buffers can be
    // compared; for seed 9 the bytes start 63, 194.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}

} // namespace kx::test
