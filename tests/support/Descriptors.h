#pragma once

// The process's own descriptors: room for many connections, and a count to see none is left open.
namespace kx::test {

// Raises the soft descriptor limit to at least `wanted` (as far as the hard limit allows). Any thread.
void RaiseDescriptorLimit(unsigned long wanted);

// Entries in /proc/self/fd now (the listing's own descriptor included); -1 when it cannot be read.
// Any thread.
int OpenDescriptorCount();

} // namespace kx::test
