/*
 * Switches between the loop's context and a pooled stack on which bodies run one after another.
 * Start stores a body and SwitchIn enters Entry, whose loop runs it; Suspend goes back to the
 * loop, both in the middle of a body and after one has finished. A switch uses up one context
 * handle and yields another, so self_ and caller_ are reassigned every time.
 */
#include "motionhost/internal/reactor/fiber.h"

#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ZELTO_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ZELTO_TSAN_FIBERS 1
#endif

namespace zelto::reactor::detail {
namespace {

namespace ctx = boost::context;

// Wraps the pool so that the fiber learns its stack's bounds for the sanitizer.
struct RecordingAllocator {
  ctx::pooled_fixedsize_stack pool;  // shares the pool's storage
  const void** bottom;
  std::size_t* size;

  ctx::stack_context allocate() {
    // sp is the high end of the stack, which grows downwards, so the lowest address is sp minus
    // size.
    ctx::stack_context sctx = pool.allocate();
    *bottom = static_cast<char*>(sctx.sp) - sctx.size;
    *size = sctx.size;
    return sctx;
  }
  void deallocate(ctx::stack_context& sctx) noexcept { pool.deallocate(sctx); }
};

}  // namespace

Fiber::Fiber(StackPool& pool) {
  RecordingAllocator alloc{pool.pool(), &stack_bottom_, &stack_size_};
  self_ = ctx::fiber(std::allocator_arg, alloc,
                     [this](ctx::fiber&& caller) { return Entry(std::move(caller)); });
#if defined(ZELTO_TSAN_FIBERS)
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
  // An idle fiber is parked in Entry's loop; with exit_ set, one more switch lets that loop end
  // and Entry return.
  if (started_ && finished_ && self_) {
    exit_ = true;
    SwitchIn();
  }
#if defined(ZELTO_TSAN_FIBERS)
  if (tsan_fiber_ != nullptr) __tsan_destroy_fiber(tsan_fiber_);
#endif
}

ctx::fiber Fiber::Entry(ctx::fiber&& caller) {
#if defined(ZELTO_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, &caller_bottom_, &caller_size_);
#endif
  caller_ = std::move(caller);
  while (!exit_) {
    try {
      body_();
    } catch (const ctx::detail::forced_unwind&) {
      // Boost unwinds a destroyed fiber with this exception and requires that it leave the
      // function; the catch-all below must not keep it.
      finished_ = true;
      throw;
    } catch (...) {
      exception_ = std::current_exception();
    }
    // The body's captures are destroyed here, before the fiber reports itself idle.
    body_ = nullptr;
    finished_ = true;
    Suspend();  // idle until the next body, or the end
  }
#if defined(ZELTO_ASAN_FIBERS)
  // The stack is about to be released: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, caller_bottom_, caller_size_);
#endif
#if defined(ZELTO_TSAN_FIBERS)
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  // Returning the handle ends this fiber and continues the loop's context.
  return std::move(caller_);
}

void Fiber::Start(std::function<void()> body) {
  body_ = std::move(body);
  finished_ = false;
  exception_ = nullptr;
  started_ = true;
  SwitchIn();
}

void Fiber::Resume() { SwitchIn(); }

void Fiber::SwitchIn() {
#if defined(ZELTO_TSAN_FIBERS)
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
#if defined(ZELTO_ASAN_FIBERS)
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_bottom_, stack_size_);
#endif
  // resume() spends the old handle; the result is the fiber's new suspension point, or empty once
  // Entry has returned.
  self_ = std::move(self_).resume();
#if defined(ZELTO_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void Fiber::Suspend() {
#if defined(ZELTO_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(&fake_stack_, caller_bottom_, caller_size_);
#endif
#if defined(ZELTO_TSAN_FIBERS)
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  caller_ = std::move(caller_).resume();
#if defined(ZELTO_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

}  // namespace zelto::reactor::detail
