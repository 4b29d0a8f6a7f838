#include "gui/widgets/tasks/tasks.h"

#include <condition_variable>
#include <mutex>

#include "gui/glimra/element.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"

namespace varnod::gui::widgets::tasks {
namespace {

struct Counter {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

Counter& Tasks() {
  static Counter* c = new Counter;  // tasks may outlive static destruction
  return *c;
}

}  // namespace

void Start(std::string name, std::function<void()> fn) {
  Counter& c = Tasks();
  {
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  common::StartThread(std::move(name), [fn = std::move(fn), &c] {
    fn();
    std::lock_guard lock(c.mu);
    if (--c.running == 0) c.idle.notify_all();
  }).detach();
}

int Running() {
  Counter& c = Tasks();
  std::lock_guard lock(c.mu);
  return c.running;
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  Counter& c = Tasks();
  std::unique_lock lock(c.mu);
  return c.idle.wait_for(lock, timeout, [&] { return c.running == 0; });
}

int KeptPort::Get() {
  if (const int known = port_.load(); known != 0) return known;
  const int found = modframe::ResolveModule(module_);
  if (found != 0) port_.store(found);
  return found;
}

bool KeptPort::ReachedNoModule(const common::Error& err) {
  if (err.Is(requests::kPortNotResolved)) return true;
  // Out of time: nothing is left for a second try.
  if (err.Is(requests::kCallDeadline)) return false;
  // The transport's own failures come as a 500 with only this hop; so does a module's
  // own internal error, for which one extra look-up is cheap. An error that crossed the
  // module from a module behind it is the module's answer.
  const auto* detail = err.As<requests::RequestErrorDetail>();
  return detail != nullptr && detail->value.InitialCode == 500 && detail->value.Callstack.size() <= 1;
}

void RunEvery(std::chrono::nanoseconds period, const Stop& stop, const std::function<void()>& fn) {
  common::Clock& clock = glimra::ToolkitClock();
  auto next = clock.Now();
  while (!stop->Fired()) {
    fn();
    next += period;
    // A call that ended late (a slow module, a stalled process) is not made up for with a
    // burst of calls back to back: the next one comes a whole period later. A saver that
    // promises one save a period keeps its word, and a poller does not hammer a module
    // that was slow to answer.
    if (const auto now = clock.Now(); next <= now) next = now + period;
    if (clock.SleepUntil(next, stop.get())) return;
  }
}

}  // namespace varnod::gui::widgets::tasks
