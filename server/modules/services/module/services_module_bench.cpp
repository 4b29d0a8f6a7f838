// The services module's round trips on loopback: "/interact" for a procedure that
// answers at once, beside its yardstick, and the form stream with ten clients while the
// form changes 200 times a second.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/core/webengine/module_engine.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/testing/services_world.h"

namespace varnod::modules::services {
namespace {

using namespace std::chrono_literals;
using testing::ServicesWorld;
using testing::TestProcedure;
using testing::WaitFor;

// Takes the samples by value, so sorting leaves the caller's vector in its order. The index is p
// times the count, cut to a whole number: of 500 samples, 0.50 picks index 250 and 0.99 picks 495.
// The clamp keeps p = 1 inside the vector, and no samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// User and system time of the whole process, all its threads together, so the clients' reader
// threads count too. One reading means little by itself; callers subtract two.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every "continue" shows the next page at once; "finish" ends the run.
std::shared_ptr<TestProcedure> Echo() {
  return std::make_shared<TestProcedure>("echo", false, [](ServiceUiTracker& t, services_base::Library*) {
    const std::vector<Button> buttons = {{"Next", false, "continue"}, {"End", false, "finish"}};
    // The first page goes up before the first wait, so the start has a form to answer with.
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "echo"), buttons);
    while (t.WaitUserPressButton().id != "finish") t.SetFullForm(fixed_layouts::Make(LayoutNotify, "echo"), buttons);
  });
}

// The yardstick of "/interact": the same request on an engine of the same kind, whose
// handler hands the answer to a procedure's thread and takes the next form back, both
// by a condition variable, and does nothing else. What the module adds to it is the
// cost of its own hand-over.
class Yardstick {
 public:
  Yardstick() : engine_(webengine::NewModuleEngine("yardstick", [] { return false; })) {
    // Started in the constructor's body, when the mutex, the condition variable and the flags that
    // run() uses are already built.
    procedure_ = std::thread([this] { run(); });
    engine_.docs->Routes().POST("/interact", [this](webengine::Context& c) {
      const SendInteraction answer = ReadSendInteraction(c.Body());
      std::unique_lock lock(mu_);
      answer_ = answer;
      // Both sides wait on the one condition variable, each with its own predicate, so notify_all
      // makes sure that the side whose turn it is wakes.
      changed_.notify_all();
      // An emptied answer_ is the sign that form_ holds the next page. The form is marshalled
      // under the same lock, which is released before the response is written.
      changed_.wait(lock, [&] { return !answer_ || stop_; });
      auto text = MarshalFullForm(form_);
      lock.unlock();
      c.Data(200, "application/json; charset=utf-8", text ? std::move(*text) : "{}");
    });
    (void)engine_.engine->Serve("127.0.0.1:0");
  }
  ~Yardstick() {
    // The engine closes while the procedure's thread still runs, so a request caught in its
    // hand-over can still get its form.
    engine_.engine->Close();
    {
      // Set under the mutex: otherwise run() could test its predicate, miss the notification and
      // sleep on, and the join would never return.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    procedure_.join();
  }
  int Port() const { return engine_.engine->Port(); }

 private:
  // The procedure's side: every answer gives the next page at once, as Echo does.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return answer_.has_value() || stop_; });
      if (stop_) return;
      // The next id follows from the answer's own: updId 2 gives form 3. No id is checked here.
      form_ = FullForm{{{"Next", false, "continue"}, {"End", false, "finish"}}, fixed_layouts::Make(LayoutNotify, "echo"),
                       answer_->updId + 1};
      // Only after form_ is written, since this is what lets the handler go on.
      answer_.reset();
      changed_.notify_all();
    }
  }

  webengine::ModuleEngine engine_;
  std::mutex mu_;
  std::condition_variable changed_;
  // Full from the handler's hand-over until run() has the next form ready; guarded by mu_, as are
  // form_ and stop_.
  std::optional<SendInteraction> answer_;
  FullForm form_;
  bool stop_ = false;
  std::thread procedure_;
};

// The two round trips in turn, so that the load of the machine weighs on both alike.
void BM_InteractRoundTrip(benchmark::State& state) {
  ServicesWorld w({{"hidden", std::nullopt, Echo()}});
  Yardstick yard;
  ServicesApiClient client{w.Port()};
  const ServicesApiClient yard_client{yard.Port()};
  auto form = client.StartServiceBySpecialID("echo");
  if (!form) return state.SkipWithError(form.error().Message().c_str());
  std::int32_t id = form->id;
  // The id a first form has in the module; each answer then raises it by one, as in the module's
  // run.
  std::int32_t yard_id = 2;
  std::vector<double> ms, yard_ms;
  auto timed = [](auto&& call) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = call();
    // The braces evaluate left to right, so the clock is read before the result is moved.
    return std::pair{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                     std::move(result)};
  };
  for (auto _ : state) {
    auto [took, next] = timed([&] { return client.SendInteraction("continue", id); });
    ms.push_back(took);
    if (!next) return state.SkipWithError(next.error().Message().c_str());
    // The next press must name the form now shown. With an older id the module changes nothing and
    // answers after its wait, which would be timed instead of the round trip.
    id = next->id;
    // Keeps the yardstick's call out of the benchmark's own time; the percentiles come from the
    // samples taken by hand.
    state.PauseTiming();
    auto [yard_took, yard_next] = timed([&] { return yard_client.SendInteraction("continue", yard_id); });
    yard_ms.push_back(yard_took);
    if (!yard_next) return state.SkipWithError(yard_next.error().Message().c_str());
    yard_id = yard_next->id;
    state.ResumeTiming();
  }
  const double p50 = Percentile(ms, 0.50), yard_p50 = Percentile(yard_ms, 0.50);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["yardstick_p50_ms"] = yard_p50;
  state.counters["yardstick_p99_ms"] = Percentile(yard_ms, 0.99);
  state.counters["ratio_p50"] = yard_p50 > 0 ? p50 / yard_p50 : 0;
  std::printf("/interact round trip p50 %.3f ms, yardstick p50 %.3f ms: %.1f times the yardstick\n", p50, yard_p50,
              yard_p50 > 0 ? p50 / yard_p50 : 0);
  (void)client.SendInteraction("finish", id);
  // Lets the run end before the world it runs in is torn down.
  WaitFor([&] { return w.Idle(); });
}
// A fixed count gives the percentiles a known base: p99 of 500 samples is the fifth largest.
BENCHMARK(BM_InteractRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_StreamTenClients200Changes(benchmark::State& state) {
  // Declared before the world, so both outlive the procedure that holds them by reference.
  std::atomic<bool> changing{true};
  std::atomic<std::int32_t> last_id{0};
  auto proc = std::make_shared<TestProcedure>("churn", false, [&](ServiceUiTracker& t, services_base::Library*) {
    const std::vector<Button> buttons = {{"End", false, "finish"}};
    int n = 0;
    // An absolute schedule: each deadline is the last plus 5 ms, so the time spent setting a form
    // does not lower the rate.
    auto next = std::chrono::steady_clock::now();
    while (changing) {
      t.SetFullForm(fixed_layouts::Make(LayoutNotify, "form " + std::to_string(++n)), buttons);
      last_id = static_cast<std::int32_t>(t.GetUpdateID());
      next += 5ms;  // 200 changes a second
      std::this_thread::sleep_until(next);
    }
    (void)t.WaitUserPressButton();
  });
  ServicesWorld w({{"hidden", std::nullopt, proc}});
  ServicesApiClient client{w.Port()};
  if (!client.StartServiceBySpecialID("churn")) return state.SkipWithError("no start");
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<ServicesStream>> streams;
  for (int i = 0; i < kClients; ++i) {
    auto s = client.ConnectWebSocket();
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    streams.push_back(std::move(*s));
  }
  // Sized once, as atomics cannot be moved; each reader writes only its own slot.
  std::vector<std::atomic<long>> counts(kClients);
  std::vector<std::atomic<std::int32_t>> newest(kClients);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      while (auto f = streams[i]->ReadForm()) {
        ++counts[i];
        newest[i] = f->id;
      }
    });
  }
  double msgs = 0, cpu = 0, wall = 0;
  for (auto _ : state) {
    // Drops the forms received before the window opens.
    for (auto& c : counts) c = 0;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    // Measured rather than taken as 2 s, since a sleep can overrun.
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = CpuSeconds() - cpu0;
    long total = 0;
    for (auto& c : counts) total += c;
    // The mean per client: 4000 forms over ten clients in 2 s make 200 a second.
    msgs = static_cast<double>(total) / kClients / wall;
  }
  changing = false;
  // Once the changes stop every client ends on the newest form.
  const bool newest_last = WaitFor([&] {
    // A client can be ahead of last_id for a moment, as the procedure stores the id after showing
    // the form; polling rides that out.
    for (auto& n : newest) {
      if (n != last_id) return false;
    }
    return true;
  }, 2s);
  state.counters["msgs_per_client_s"] = msgs;
  // 100 means one core kept busy, so several threads can push it higher.
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["newest_last"] = newest_last ? 1 : 0;
  (void)client.SendInteraction("finish", last_id);
  // A reader leaves its loop when its stream yields no more forms. A thread still joinable at its
  // destruction would terminate the process.
  for (auto& r : readers) r.join();
}
// One iteration is one whole window; the figures are overwritten by each, and the changes stop
// after the loop.
BENCHMARK(BM_StreamTenClients200Changes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace varnod::modules::services
