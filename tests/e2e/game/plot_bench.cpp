// The services module's answers while the bed plotter draws: "/list" and "/full_form"
// of the module that runs the game, timed while the game's first form waits (no plot)
// and again while the plotter draws the board, which streams its G-code through the
// same module's queue on the real zelto in the game's private world.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "tests/e2e/game/game_calls.h"

namespace {

using e2e::game::Board;
using e2e::game::Call;
using e2e::game::Form;
using e2e::game::Json;
using e2e::game::Pair;
using e2e::game::Press;
using e2e::game::Side;
using namespace std::chrono_literals;

// Round-trip times in milliseconds. Entry i of both vectors comes from the same round of Measure.
struct Times {
  std::vector<double> list, form;
};

// `n` calls of each, alternating.
Times Measure(const Side& side, int n) {
  Times t;
  auto ms = [](auto since) { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count(); };
  // Alternating lets both requests sample the same stretch of the drawing; 300 of one and then 300
  // of the other would compare different phases of the plot. The calls run one after another, so a
  // slow answer delays the next call instead of overlapping it.
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    (void)Call(side, "GET", "/list");
    t.list.push_back(ms(start));
    start = std::chrono::steady_clock::now();
    (void)Form(side);
    t.form.push_back(ms(start));
  }
  return t;
}

void BM_ListAndFormWhilePlotting(benchmark::State& state) {
  std::string why;
  if (!Pair::Available(&why)) return state.SkipWithError(why.c_str());
  auto started = Pair::Start(1);
  if (!started) return state.SkipWithError(started.error().Message().c_str());
  Side& side = (**started)[0];
  const Json list = Call(side, "GET", "/list");
  // Stays -1 when the hidden group is absent, empty or has no entry of this name; the run is then
  // skipped before "/start" is posted.
  int index = -1;
  for (const Json& d : list.value("groups", Json::object()).value("hidden", Json::array())) {
    if (d.value("name", "") == "Морской бой") index = d.value("index", -1);
  }
  if (index < 0) return state.SkipWithError("no game in the hidden group");
  (void)Call(side, "POST", "/start", Json{{"services_group", "hidden"}, {"service_index", index}});
  if (!e2e::WaitFor([&] { return e2e::game::Layout(Form(side)).value("type", -1) == 6; }, 60s)) {
    return state.SkipWithError("no opponent form");
  }
  // Declared outside the loop because the counters are filled from them after it.
  Times idle, plotting;
  bool still_drawing = false;
  for (auto _ : state) {
    idle = Measure(side, 300);
    const std::string opponent = e2e::game::SideAddress(1);
    if (!Press(side, "input_field:opponent:" + opponent,
               [&](const Json& f) { return f.dump().find("\"" + opponent + "\"") != std::string::npos; }) ||
        !Press(side, "continue", [](const Json& f) { return !Board(f, "printer").empty(); })) {
      return state.SkipWithError("the game did not start");
    }
    // The press above was satisfied by any printer text; the timing has to wait until that text
    // says the board is being printed.
    if (!e2e::WaitFor([&] { return Board(Form(side), "printer") == "Принтер: печатает поле"; }, 600s)) {
      return state.SkipWithError(("the plotter did not draw: " + Board(Form(side), "printer")).c_str());
    }
    plotting = Measure(side, 300);
    // Read after the last sample: 1 means the plotter was drawing both before and after the 300
    // rounds, 0 that the later samples may have been taken without a plot.
    still_drawing = Board(Form(side), "printer") == "Принтер: печатает поле";
  }
  using e2e::services::Percentile;
  state.counters["idle_list_p50_ms"] = Percentile(idle.list, 0.5);
  state.counters["idle_list_p99_ms"] = Percentile(idle.list, 0.99);
  state.counters["plot_list_p50_ms"] = Percentile(plotting.list, 0.5);
  state.counters["plot_list_p99_ms"] = Percentile(plotting.list, 0.99);
  state.counters["idle_form_p50_ms"] = Percentile(idle.form, 0.5);
  state.counters["idle_form_p99_ms"] = Percentile(idle.form, 0.99);
  state.counters["plot_form_p50_ms"] = Percentile(plotting.form, 0.5);
  state.counters["plot_form_p99_ms"] = Percentile(plotting.form, 0.99);
  state.counters["drawing_throughout"] = still_drawing ? 1 : 0;
  (void)Press(side, "cancel", [](const Json& f) { return !f.contains("id"); }, 120s);
}
// One iteration, because the body starts from the waiting opponent form and leaves the game under
// way. The reported time covers the waits too; the latencies are in the counters.
BENCHMARK(BM_ListAndFormWhilePlotting)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
