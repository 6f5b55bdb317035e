#pragma once

namespace kx {

// Gives the calling thread an alternate signal stack of its own (with a guard page below it, freed
// when the thread ends) unless it already has one, so that a fault handler can still run after the
// thread's own stack has overflowed. Every thread the station starts calls it first thing. False
// when no stack could be set. Any thread.
bool PrepareThreadSignalStack();

// Installs [base, base + size) as the calling thread's alternate signal stack unless the thread
// already has one. False when the system refuses it. Any thread.
bool InstallSignalStack(void* base, unsigned long size);

} // namespace kx
