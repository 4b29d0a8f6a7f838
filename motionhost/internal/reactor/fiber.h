// Stackful execution contexts for reactor callbacks.
//
// A Fiber runs a body on a stack of its own taken from a pool. The reactor's loop
// resumes it; the body suspends back to the loop. Only the reactor thread touches a
// fiber, and fibers are only ever switched to from the loop's own context, so one
// hand-off pair is a suspend and a resume.
//
// The sanitizers are told about every switch: AddressSanitizer needs the stack bounds
// of each side (or it reports false errors once exceptions unwind on a fiber stack),
// ThreadSanitizer needs a fiber context of its own per stack.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <boost/context/fiber.hpp>
#include <boost/context/pooled_fixedsize_stack.hpp>

namespace zelto::reactor::detail {

// Room for deep G-code handlers and the sanitizers' larger frames.
inline constexpr std::size_t kFiberStackSize = 256 * 1024;

class StackPool {
 public:
  StackPool() : pool_(kFiberStackSize) {}
  boost::context::pooled_fixedsize_stack& pool() { return pool_; }

 private:
  boost::context::pooled_fixedsize_stack pool_;
};

// A fiber runs one body after another on the same stack: when a body finishes the fiber
// goes idle and can be given the next one, so a callback does not pay for creating a
// context and fetching a stack.
class Fiber {
 public:
  explicit Fiber(StackPool& pool);
  // Ends an idle fiber. A fiber destroyed while a body is suspended is unwound by
  // Boost's forced unwind (the reactor releases its callbacks first).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From the loop's context, on an idle fiber: runs `body` until it suspends or
  // finishes. Anything the body throws is kept (see exception()).
  void Start(std::function<void()> body);
  // From the loop's context: continues a suspended body.
  void Resume();
  // From inside the fiber: switches back to the context that resumed it.
  void Suspend();

  // The current body has finished (the fiber is idle).
  bool finished() const { return finished_; }
  std::exception_ptr exception() const { return exception_; }

 private:
  boost::context::fiber Entry(boost::context::fiber&& caller);
  void SwitchIn();

  std::function<void()> body_;
  bool started_ = false;
  bool exit_ = false;
  boost::context::fiber self_;    // the fiber while it is not running
  boost::context::fiber caller_;  // the loop's context while the fiber runs
  bool finished_ = true;
  std::exception_ptr exception_;

  // Sanitizer bookkeeping.
  const void* stack_bottom_ = nullptr;
  std::size_t stack_size_ = 0;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
  void* fake_stack_ = nullptr;
  void* tsan_fiber_ = nullptr;
  void* tsan_caller_ = nullptr;
};

}  // namespace zelto::reactor::detail
