#include <benchmark/benchmark.h>

#include "motionhost/internal/reactor/fiber.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::reactor {

class ReactorTestPeer {
 public:
  static void CheckTimers(Reactor& r, double eventtime) { r.CheckTimers(eventtime); }
};

namespace {

// One suspend and one resume of a fiber: the cost of every hand-off between the loop
// and a callback.
void BM_FiberSuspendResume(benchmark::State& state) {
  detail::StackPool pool;
  bool stop = false;
  detail::Fiber* self = nullptr;
  detail::Fiber fiber(pool);
  self = &fiber;
  fiber.Start([&] {
    while (!stop) self->Suspend();
  });
  for (auto _ : state) fiber.Resume();
  stop = true;
  fiber.Resume();
}
BENCHMARK(BM_FiberSuspendResume);

// Pause() of a callback through the whole loop: suspension, resume timer, one loop
// pass (with its zero-timeout select) and the resume.
void BM_PauseThroughLoop(benchmark::State& state) {
  auto r = Reactor::NewTimeCalculator();
  r->RegisterCallback([&](double) {
    for (auto _ : state) r->Pause(r->Monotonic());
    r->End();
    return value::Value();
  });
  (void)r->Run();
}
BENCHMARK(BM_PauseThroughLoop);

// One timer pass over 100 due timers, each of which reschedules itself.
void BM_TimerPass100(benchmark::State& state) {
  auto r = Reactor::NewTimeCalculator();
  for (int i = 0; i < 100; ++i) r->RegisterTimer([](double now) { return now; }, 0.0);
  double t = 0;
  for (auto _ : state) {
    t += 1.0;
    ReactorTestPeer::CheckTimers(*r, t);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TimerPass100);

}  // namespace
}  // namespace zelto::reactor
