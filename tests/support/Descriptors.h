#pragma once

// The process's own descriptors: room for many connections, and a count to see none is left open.
namespace kx::test {

// Raises the soft descriptor limit to at least `wanted` (as far as the hard limit allows). Any thread.
void RaiseDescriptorLimit(unsigned long wanted);

// Entries in /proc/self/fd now (the listing's own descriptor included); -1 when it cannot be read.
// Any thread.
int OpenDescriptorCount();

// Lowers the soft descriptor limit to the lowest free descriptor number, so that no new descriptor
// can be had, until Restore or the end of the object. For a test that runs no other thread.
class CNoFreeDescriptor {
public:
    CNoFreeDescriptor();
    ~CNoFreeDescriptor();
    CNoFreeDescriptor(const CNoFreeDescriptor&) = delete;
    CNoFreeDescriptor& operator=(const CNoFreeDescriptor&) = delete;

    bool Active() const { return m_active; }
    void Restore();

private:
    unsigned long m_savedSoft = 0;
    bool m_active = false;
};

} // namespace kx::test
