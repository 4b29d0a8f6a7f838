// The services module's round trips on loopback: "/interact" for a procedure that
// answers at once (the floor is the 1 ms poll plus one request), and the form stream
// with ten clients while the form changes 200 times a second.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/testing/services_world.h"

namespace varnod::modules::services {
namespace {

using namespace std::chrono_literals;
using testing::ServicesWorld;
using testing::TestProcedure;
using testing::WaitFor;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "echo"), buttons);
    while (t.WaitUserPressButton().id != "finish") t.SetFullForm(fixed_layouts::Make(LayoutNotify, "echo"), buttons);
  });
}

void BM_InteractRoundTrip(benchmark::State& state) {
  ServicesWorld w({{"hidden", std::nullopt, Echo()}});
  ServicesApiClient client{w.Port()};
  auto form = client.StartServiceBySpecialID("echo");
  if (!form) return state.SkipWithError(form.error().Message().c_str());
  std::int32_t id = form->id;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto next = client.SendInteraction("continue", id);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!next) return state.SkipWithError(next.error().Message().c_str());
    id = next->id;
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  (void)client.SendInteraction("finish", id);
  WaitFor([&] { return w.Idle(); });
}
BENCHMARK(BM_InteractRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_StreamTenClients200Changes(benchmark::State& state) {
  std::atomic<bool> changing{true};
  std::atomic<std::int32_t> last_id{0};
  auto proc = std::make_shared<TestProcedure>("churn", false, [&](ServiceUiTracker& t, services_base::Library*) {
    const std::vector<Button> buttons = {{"End", false, "finish"}};
    int n = 0;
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
    for (auto& c : counts) c = 0;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = CpuSeconds() - cpu0;
    long total = 0;
    for (auto& c : counts) total += c;
    msgs = static_cast<double>(total) / kClients / wall;
  }
  changing = false;
  // Once the changes stop every client ends on the newest form.
  const bool newest_last = WaitFor([&] {
    for (auto& n : newest) {
      if (n != last_id) return false;
    }
    return true;
  }, 2s);
  state.counters["msgs_per_client_s"] = msgs;
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["newest_last"] = newest_last ? 1 : 0;
  (void)client.SendInteraction("finish", last_id);
  for (auto& r : readers) r.join();
}
BENCHMARK(BM_StreamTenClients200Changes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace varnod::modules::services
