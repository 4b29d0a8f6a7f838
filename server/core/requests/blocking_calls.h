// Threads that must never wait on the network, and the check every blocking network call
// makes before it waits.
//
// The touchscreen's render thread draws every frame; a call that waits for a module, the
// resolver, the system manager, the crash handler or a WebSocket handshake there freezes
// the screen for as long as the peer takes, and for ever when the peer accepts and never
// answers. The render thread marks itself, and every blocking call asks
// `CheckBlockingCall` first. In the Test build a call on a marked thread ends the process
// with a message naming the call and where it was made, so every test that drives a screen
// finds such a call; in other builds it is written to standard error once per call.
//
// A few calls wait on the render thread on purpose, bounded (the user's tap waits for the
// system's answer before the screen goes on): they run inside an `AllowedBlockingCall`
// that names them; the touchscreen lists those names in one place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnod::requests {

// While it lives, this thread must not wait on the network. Nests.
class NoBlockingCallsHere {
 public:
  NoBlockingCallsHere();
  ~NoBlockingCallsHere();
  NoBlockingCallsHere(const NoBlockingCallsHere&) = delete;
  NoBlockingCallsHere& operator=(const NoBlockingCallsHere&) = delete;
};

// While it lives, blocking calls on this thread are allowed: a wait that is meant, and
// bounded by its own limit.
class AllowedBlockingCall {
 public:
  explicit AllowedBlockingCall(std::string_view name);
  ~AllowedBlockingCall();
  AllowedBlockingCall(const AllowedBlockingCall&) = delete;
  AllowedBlockingCall& operator=(const AllowedBlockingCall&) = delete;
};

// True when a blocking call made now on this thread would be reported.
bool BlockingCallsForbiddenHere();

// Called by every blocking network call before it waits, with what it is about to do
// ("module call GET /status on port 28720"): on a marked thread outside an allowed call,
// the handler gets `call` and the stack it was made from.
void CheckBlockingCall(std::string_view call);

// What is done with a reported call; tests install their own and get the previous one
// back. The default ends the process in the Test build and writes one line elsewhere.
using BlockingCallHandler = std::function<void(std::string_view call, const std::string& stack)>;
BlockingCallHandler SetBlockingCallHandler(BlockingCallHandler handler);

// For tests: while it lives, reported calls are recorded instead (from any thread), and
// the handler before it comes back when it goes.
class RecordedBlockingCalls {
 public:
  RecordedBlockingCalls();
  ~RecordedBlockingCalls();
  RecordedBlockingCalls(const RecordedBlockingCalls&) = delete;
  RecordedBlockingCalls& operator=(const RecordedBlockingCalls&) = delete;
  std::vector<std::string> Calls() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  BlockingCallHandler previous_;
};

}  // namespace varnod::requests
