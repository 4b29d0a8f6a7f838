// The touchscreen's start as a user sees it: from `varnod --gui` to the first frame of the
// standby screen, with the modules up (the fake module farm of the end-to-end test) under
// a private Xvfb; and the CPU the GUI then takes while the standby screen stands still.
#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "gui/glimra/testing/xvfb.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/gui/process_stats.h"

namespace {

using namespace std::chrono_literals;
using gallery_e2e::Bytes;
using gallery_e2e::Hook;
using gallery_e2e::Process;
using Clock = std::chrono::steady_clock;

// Whether the capture shows a page other than the white start-up page.
bool LeftStartup(const Bytes& rgb) {
  if (rgb.size() != 800u * 480 * 3) return false;
  const std::size_t i = (300u * 800 + 400) * 3;
  return !(rgb[i] == 255 && rgb[i + 1] == 255 && rgb[i + 2] == 255);
}

void BM_GuiStartToFirstStandbyFrame(benchmark::State& state) {
  auto xvfb = varnod::gui::glimra::testing::Xvfb::Start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().Message().c_str());
    return;
  }
  Process farm({SIM_MODULE_FARM_PATH, std::string("--script=") + GUI_FARM_SCRIPT});
  auto resolver = farm.WaitLine("resolver 127.0.0.1:", 20s);
  auto manager = farm.WaitLine("system manager ", 20s);
  if (!resolver || !manager) {
    state.SkipWithError("the module farm did not start");
    return;
  }
  char tmpl[] = "/tmp/gui_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no private directory");
    return;
  }
  double idle_sum = 0;
  int idle_runs = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    Process gui({VARNOD_PATH, "--gui", "--autotest_port=0", "--resolver_port=" + *resolver, "--system_manager=" + *manager},
                {std::string("TMPDIR=") + tmpl});
    auto port = gui.WaitLine("autotest listening on 127.0.0.1:", 60s);
    if (!port) {
      state.SkipWithError("the GUI's test hook did not come up");
      break;
    }
    Hook hook(std::stoi(*port));
    bool standby = false;
    for (const auto until = Clock::now() + 30s; Clock::now() < until && !standby;) {
      standby = LeftStartup(hook.Screen());
      if (!standby) std::this_thread::sleep_for(5ms);
    }
    const auto drawn = Clock::now();
    if (!standby) {
      state.SkipWithError("no standby frame within 30 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(drawn - started).count());
    // The idle load on the standby screen, once it has settled.
    state.PauseTiming();
    std::this_thread::sleep_for(1s);
    const pid_t pid = gui_e2e::FindByEnvironment(std::string("TMPDIR=") + tmpl);
    const double cpu0 = gui_e2e::CpuSeconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(3s);
    idle_sum += (gui_e2e::CpuSeconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    ++idle_runs;
    state.ResumeTiming();
  }
  if (idle_runs > 0) state.counters["idle_cpu_percent_of_a_core"] = idle_sum / idle_runs;
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GuiStartToFirstStandbyFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
