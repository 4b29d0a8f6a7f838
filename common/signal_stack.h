// A stack of its own for the signal handlers of a thread.
#pragma once

#include <signal.h>

#include <cstddef>

namespace common {

// Gives the calling thread an alternate signal stack for as long as the object lives. A
// thread whose own stack is used up (a stack overflow, a deep recursion) gets the fault
// that follows delivered there, so the crash output's handler can still write its report;
// without one the kernel ends the process on the spot and leaves no report at all. A
// thread that already has one at least this large keeps it (the sanitizers give every
// thread theirs). The stack is mapped, with a guard page below it, and only what a
// handler touches becomes resident. Make one at a thread's start, on that thread
// (common::StartThread does; the program's entry does for its first thread).
class ThreadSignalStack {
 public:
  // What the crash output's handler needs with room to spare, also in the sanitized build.
  static constexpr std::size_t kSize = 64 * 1024;

  ThreadSignalStack() noexcept;
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // Whether the calling thread has an alternate signal stack of at least kSize.
  static bool Present() noexcept;

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  stack_t previous_{};
};

}  // namespace common
