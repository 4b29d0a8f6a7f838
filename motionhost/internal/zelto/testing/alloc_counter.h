// Counts the heap allocations of one thread: a program that links alloc_counter.cpp
// has malloc, calloc and realloc (and so operator new) counted while `counting` is set
// on the calling thread. For benchmarks that must show that a path allocates nothing.
// Under a sanitizer, which brings its own allocator, nothing is counted.
#pragma once

#include <cstdint>

namespace zelto::testing {

extern thread_local bool counting;
extern thread_local std::uint64_t allocations;

}  // namespace zelto::testing
