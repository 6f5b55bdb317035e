#pragma once

namespace kx::test {

// Memory allocations of the process so far. A program links the counter (kx_counting_allocator)
// to show that a path takes no memory from the system: every call of the malloc family (operator
// new goes through malloc too); under a sanitizer, which brings its own malloc, every operator new.
// Any thread.
long AllocationCount();

} // namespace kx::test
