#include "common/signal_stack.h"

#include <sys/mman.h>
#include <unistd.h>

namespace common {

namespace {

bool CurrentStack(stack_t& stack) { return ::sigaltstack(nullptr, &stack) == 0; }

}  // namespace

bool ThreadSignalStack::Present() noexcept {
  stack_t current{};
  return CurrentStack(current) && (current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kSize;
}

ThreadSignalStack::ThreadSignalStack() noexcept {
  if (!CurrentStack(previous_) || Present()) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = kSize + page;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;  // the thread runs without, as before
  // The guard page: a handler that overflows this stack faults instead of writing over
  // whatever lies below.
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, size);
    return;
  }
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, size);
    return;
  }
  mapping_ = mapping;
  mapped_ = size;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  // The thread's earlier stack back (a sanitizer's, which it frees itself at the
  // thread's end), or none.
  if (::sigaltstack(&previous_, nullptr) == 0) ::munmap(mapping_, mapped_);
}

}  // namespace common
