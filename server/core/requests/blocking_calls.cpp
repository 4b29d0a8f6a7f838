/*
 * Keeps two counters per thread, one for marks and one for allowances, and reports a blocking call
 * when the first is set and the second is not. The scope classes move the counters, and
 * CheckBlockingCall reads them and passes the call to a handler shared by the whole process.
 */
#include "server/core/requests/blocking_calls.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "common/stacktrace.h"

namespace varnod::requests {

namespace {

// Counters instead of flags, so that the end of an inner scope does not end the outer one.
thread_local int t_marked = 0;
thread_local int t_allowed = 0;

void Write(std::string_view call, const std::string& stack) {
  std::fprintf(stderr, "blocking call on a thread that must not wait on the network: %.*s\n%s\n",
               static_cast<int>(call.size()), call.data(), stack.c_str());
  std::fflush(stderr);
}

void DefaultHandler(std::string_view call, const std::string& stack) {
#ifdef VARNOD_BLOCKING_CALL_CHECK
  // VARNOD_BLOCKING_CALLS=log lists every such call of a run instead of ending at the
  // first (for going through a whole test suite at once).
  const char* mode = std::getenv("VARNOD_BLOCKING_CALLS");
  if (mode == nullptr || std::string_view(mode) != "log") {
    Write(call, stack);
    std::abort();
  }
#endif
  // Once per kind of call: a screen that does this does it every frame.
  static std::mutex mu;
  // The key is the full text of the call, so the same request on two ports is written twice.
  static auto* seen = new std::set<std::string, std::less<>>;
  std::lock_guard lock(mu);
  if (seen->emplace(call).second) Write(call, stack);
}

struct HandlerState {
  std::mutex mu;
  BlockingCallHandler handler = DefaultHandler;
};

HandlerState& Handler() {
  static HandlerState* state = new HandlerState;  // calls may come during static destruction
  return *state;
}

}  // namespace

NoBlockingCallsHere::NoBlockingCallsHere() { ++t_marked; }
NoBlockingCallsHere::~NoBlockingCallsHere() { --t_marked; }

AllowedBlockingCall::AllowedBlockingCall(std::string_view) { ++t_allowed; }
AllowedBlockingCall::~AllowedBlockingCall() { --t_allowed; }

// One allowance outweighs any number of marks: with two marks and one allowance the call passes.
bool BlockingCallsForbiddenHere() { return t_marked > 0 && t_allowed == 0; }

void CheckBlockingCall(std::string_view call) {
  if (!BlockingCallsForbiddenHere()) return;
  BlockingCallHandler handler;
  {
    // The handler is copied under the lock and run after it is released, so it may replace the
    // handler without a deadlock.
    std::lock_guard lock(Handler().mu);
    handler = Handler().handler;
  }
  if (handler) handler(call, common::CurrentStackTrace(1));
}

BlockingCallHandler SetBlockingCallHandler(BlockingCallHandler handler) {
  std::lock_guard lock(Handler().mu);
  // An empty handler brings the default back.
  return std::exchange(Handler().handler, handler ? std::move(handler) : BlockingCallHandler(DefaultHandler));
}

struct RecordedBlockingCalls::State {
  mutable std::mutex mu;
  std::vector<std::string> calls;
};

RecordedBlockingCalls::RecordedBlockingCalls() : state_(std::make_shared<State>()) {
  // The handler shares ownership of the state, so a copy still running on another thread stays
  // valid after the recorder is gone.
  previous_ = SetBlockingCallHandler([state = state_](std::string_view call, const std::string&) {
    std::lock_guard lock(state->mu);
    state->calls.emplace_back(call);
  });
}

// Nested recorders must end in reverse order, or an older handler is put back too early.
RecordedBlockingCalls::~RecordedBlockingCalls() { SetBlockingCallHandler(previous_); }

std::vector<std::string> RecordedBlockingCalls::Calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

}  // namespace varnod::requests
