// The C library's allocation functions wrapped: every allocation of the program passes
// here, operator new and the step generation's calloc included.
#include "motionhost/internal/zelto/testing/alloc_counter.h"

#include <cstddef>

namespace zelto::testing {

thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

}  // namespace zelto::testing

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void __libc_free(void* p);

void* malloc(std::size_t n) {
  if (zelto::testing::counting) ++zelto::testing::allocations;
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  if (zelto::testing::counting) ++zelto::testing::allocations;
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  if (zelto::testing::counting) ++zelto::testing::allocations;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
#endif
