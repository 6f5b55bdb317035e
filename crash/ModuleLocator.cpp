/*
 * Finds where an address of this process lies: the module file, the ELF section index and the
 * offset in that section. LoadMaps copies the text of /proc/self/maps into the fixed buffer.
 * Locate scans those lines for the mapping that holds the address, copies its path into m_path and
 * turns the address into a file offset. LocateInFile then reads the ELF headers to find the
 * link-time address and the allocated section that holds it. LoadMaps must run before Locate, and
 * each Locate overwrites m_path.
 */
#include "crash/ModuleLocator.h"

#include <cerrno>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace kx {

namespace {

// Reads exactly size bytes at offset, retrying on EINTR and resuming after short reads; end of
// file or an error gives false with out partly filled.
bool ReadFully(int fd, uint64_t offset, void* out, size_t size)
{
    auto* bytes = static_cast<char*>(out);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Parses hexadecimal digits at p (up to end); returns the position after them.
const char* ParseHex(const char* p, const char* end, uint64_t& value)
{
    // No digits leaves value 0 and returns p unchanged; past 16 digits the high ones are shifted
    // out. Example: "7f3a-..." gives 0x7f3a and stops at the '-'.
    value = 0;
    for (; p < end; ++p) {
        char c = *p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return p;
}

// Moves past the rest of the current field and then every space after it, so the padded run before
// the path counts as one separator.
const char* SkipField(const char* p, const char* end)
{
    while (p < end && *p != ' ')
        ++p;
    while (p < end && *p == ' ')
        ++p;
    return p;
}

// Closes the descriptor on every return from LocateInFile, the early ones included.
class CFileCloser {
public:
    explicit CFileCloser(int fd)
        : m_fd(fd)
    {
    }
    ~CFileCloser() { close(m_fd); }
    CFileCloser(const CFileCloser&) = delete;
    CFileCloser& operator=(const CFileCloser&) = delete;

private:
    int m_fd;
};

} // namespace

bool CModuleLocator::LoadMaps()
{
    // Reset first, so that a failed open leaves an empty snapshot in which Locate finds nothing.
    m_mapsUsed = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A map larger than the buffer is cut: later mappings then count as outside every module.
    while (m_mapsUsed < kMapsBytes) {
        ssize_t n = read(fd, m_maps + m_mapsUsed, kMapsBytes - m_mapsUsed);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m_mapsUsed += static_cast<size_t>(n);
    }
    close(fd);
    // False also when the file opened but nothing could be read.
    return m_mapsUsed > 0;
}

bool CModuleLocator::Locate(uintptr_t address, ModuleLocation& where)
{
    where = ModuleLocation {};
    const char* p = m_maps;
    const char* const end = m_maps + m_mapsUsed;
    while (p < end) {
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        // "start-end perms offset dev inode   path"
        uint64_t start, stop, offset;
        // A line without '-' gets stop 0, so the range test below fails and that line is skipped.
        const char* q = ParseHex(p, lineEnd, start);
        if (q < lineEnd && *q == '-')
            q = ParseHex(q + 1, lineEnd, stop);
        else
            stop = 0;
        if (address >= start && address < stop) {
            q = SkipField(q, lineEnd); // to perms
            q = SkipField(q, lineEnd); // to offset
            // The offset field is the file offset at which this mapping starts.
            ParseHex(q, lineEnd, offset);
            q = SkipField(q, lineEnd); // to dev
            q = SkipField(q, lineEnd); // to inode
            q = SkipField(q, lineEnd); // to path
            if (q >= lineEnd || *q != '/')
                return false; // anonymous memory, stack, heap, vdso: no module file
            size_t length = static_cast<size_t>(lineEnd - q);
            if (length >= sizeof m_path)
                length = sizeof m_path - 1;
            for (size_t i = 0; i < length; ++i)
                m_path[i] = q[i];
            m_path[length] = '\0';
            where.path = m_path;
            // Example: a mapping at 0x7f0000000000 with offset 0x1000 and the address
            // 0x7f0000000234 give the file offset 0x1234.
            return LocateInFile(address - start + offset, where);
        }
        // On a last line without a line feed, lineEnd is end and p passes it, so the loop ends.
        p = lineEnd + 1;
    }
    return false;
}

bool CModuleLocator::LocateInFile(uint64_t fileOffset, ModuleLocation& where) const
{
    int fd = open(m_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    CFileCloser closer(fd);

    Elf64_Ehdr header;
    if (!ReadFully(fd, 0, &header, sizeof header))
        return false;
    // Only 64-bit little-endian ELF whose header entry sizes match the structures read below is
    // looked into.
    if (header.e_ident[EI_MAG0] != ELFMAG0 || header.e_ident[EI_MAG1] != ELFMAG1 || header.e_ident[EI_MAG2] != ELFMAG2
        || header.e_ident[EI_MAG3] != ELFMAG3 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr)
        || header.e_shentsize != sizeof(Elf64_Shdr))
        return false;

    // The file offset becomes a link-time address through the loadable segment that holds it.
    // Fixed buffers: this runs in a signal handler, possibly on a small alternate stack.
    static constexpr unsigned kChunk = 64;
    static Elf64_Phdr segments[kChunk];
    static Elf64_Shdr sections[kChunk];

    // The file offset becomes a link-time address through the loadable segment that holds it.
    bool mapped = false;
    uint64_t linkAddress = 0;
    // Reads the program headers in chunks of kChunk and stops at the first loadable segment whose
    // file bytes hold the offset.
    for (unsigned first = 0; first < header.e_phnum && !mapped; first += kChunk) {
        unsigned count = header.e_phnum - first < kChunk ? header.e_phnum - first : kChunk;
        if (!ReadFully(fd, header.e_phoff + uint64_t(first) * sizeof(Elf64_Phdr), segments, count * sizeof(Elf64_Phdr)))
            return false;
        for (unsigned i = 0; i < count && !mapped; ++i) {
            const Elf64_Phdr& segment = segments[i];
            if (segment.p_type == PT_LOAD && fileOffset >= segment.p_offset
                && fileOffset < segment.p_offset + segment.p_filesz) {
                // Example: p_offset 0x1000, p_vaddr 0x401000 and file offset 0x1234 give link
                // address 0x401234.
                linkAddress = fileOffset - segment.p_offset + segment.p_vaddr;
                mapped = true;
            }
        }
    }
    if (!mapped)
        return false;

    // Section headers are read in chunks too; the first allocated section that holds the link
    // address wins.
    for (unsigned first = 0; first < header.e_shnum; first += kChunk) {
        unsigned count = header.e_shnum - first < kChunk ? header.e_shnum - first : kChunk;
        if (!ReadFully(fd, header.e_shoff + uint64_t(first) * sizeof(Elf64_Shdr), sections, count * sizeof(Elf64_Shdr)))
            return false;
        for (unsigned i = 0; i < count; ++i) {
            // Index 0 of the section table is the null entry and is always skipped.
            const Elf64_Shdr& s = sections[i];
            // Thread-local sections overlap others in the address space; they hold no code.
            if (first + i == 0 || !(s.sh_flags & SHF_ALLOC) || (s.sh_flags & SHF_TLS))
                continue;
            if (linkAddress >= s.sh_addr && linkAddress <= s.sh_addr + s.sh_size) {
                where.section = first + i;
                where.offset = linkAddress - s.sh_addr;
                return true;
            }
        }
    }
    // No section held it: the path stays filled in, with section 0 and offset 0.
    return false;
}

} // namespace kx
