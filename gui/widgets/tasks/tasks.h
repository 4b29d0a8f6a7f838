// How widgets fetch server state without holding the render thread: background tasks
// that hand their results over queues of capacity 1 (with OfferNewest, so the newest
// result replaces one still waiting), and loops that poll at a period until their stop
// signal fires.
// A task keeps only shared state (clients, queues, its stop signal), never the widget,
// so a widget can be freed while its tasks still wait for a module's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"

namespace varnod::gui::widgets::tasks {

using Stop = std::shared_ptr<common::Signal>;
inline Stop NewStop() { return std::make_shared<common::Signal>(); }

// Runs `fn` on a thread of its own, named `name` (at most 15 characters are kept).
void Start(std::string name, std::function<void()> fn);
// The tasks started here that have not ended (tests wait for them).
int Running();
// Waits until no task runs; false at the time-out.
bool WaitIdle(std::chrono::milliseconds timeout);

// A hand-over of capacity 1.
template <typename T>
using Queue = std::shared_ptr<common::Channel<T>>;
template <typename T>
Queue<T> NewQueue() {
  return std::make_shared<common::Channel<T>>(1);
}

// A module's port that the widget's tasks look up when one first needs it, and keep
// (a widget is made on the render thread, which must not wait for the resolver). 0 until
// a look-up found it, and again after Forget (a call that could not reach the module).
class KeptPort {
 public:
  explicit KeptPort(std::string module) : module_(std::move(module)) {}
  // Tasks only: the kept port, or the resolver's answer now (kept when not 0).
  int Get();
  int Known() const { return port_.load(); }
  void Forget() { port_.store(0); }

  // Tasks only: one read of the module's state, `read(port)` at the kept port. A read
  // that got no answer of the module (nothing could be sent, the connection failed, or
  // the module failed inside) forgets a port kept from before and looks the module up
  // again; when the module now lives at another port, the read goes there once more.
  // The old port no longer belonged to the module, so the module never saw the first
  // read; a module that answered, even with a refusal, keeps its port. Only for reads
  // (GET of a state): a request that starts or changes something is never sent twice.
  template <typename Read>
  auto ReadState(const Read& read) -> decltype(read(0)) {
    const bool kept = Known() != 0;
    const int port = Get();
    auto result = read(port);
    if (result || !ReachedNoModule(result.error())) return result;
    Forget();
    // A port looked up just now is not looked up twice in a row.
    if (!kept) return result;
    const int moved = Get();
    if (moved == 0 || moved == port) return result;
    return read(moved);
  }

 private:
  // The failure came from the way to the module, not from an answer of it.
  static bool ReachedNoModule(const common::Error& err);

  std::string module_;
  std::atomic<int> port_{0};
};

// Calls `fn` at once and then every `period` on the toolkit clock until `stop` fires;
// periods missed while `fn` ran late are skipped, not made up for.
void RunEvery(std::chrono::nanoseconds period, const Stop& stop, const std::function<void()>& fn);

}  // namespace varnod::gui::widgets::tasks
