// The touchscreen's start as a user sees it: from `varnod --gui` to the first frame of the
// standby screen, with the modules up (the fake module farm of the end-to-end test) under
// a private Xvfb; and what the GUI then takes while the standby screen stands still:
//   early_cpu_percent_of_a_core  its CPU from 5 to 15 s after the first standby frame,
//                                while the widgets' first reads and pictures come in, in
//                                percent of one core
//   idle_cpu_percent_of_a_core   the same from 20 to 30 s, the screen settled: what it
//                                takes for as long as it stands
//   idle_yardstick_cpu_percent   the same for a window that redraws once a second and
//                                asks the playback module twice a second (the least an
//                                idle screen needs), run in this process
//   idle_ratio                   the first over the second (goal: the GUI under 0.5 %)
//   rss_mb, threads              the GUI's resident memory and threads there (goal: rss
//                                under 120 MB)
#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "gui/glimra/testing/gears.h"
#include "gui/glimra/testing/xvfb.h"
#include "server/core/requests/generic_request.h"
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
  auto player = farm.WaitLine("module gcode-player ", 20s);
  auto crash_handler = farm.WaitLine("module crash-handler ", 20s);
  if (!resolver || !manager || !player || !crash_handler) {
    state.SkipWithError("the module farm did not start");
    return;
  }
  char tmpl[] = "/tmp/gui_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no private directory");
    return;
  }
  double early_sum = 0, idle_sum = 0, rss_sum = 0, threads_sum = 0;
  int idle_runs = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    Process gui({VARNOD_PATH, "--gui", "--autotest_port=0", "--resolver_port=" + *resolver, "--system_manager=" + *manager,
                 "--crash_handler_port=" + *crash_handler},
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
    // The load on the standby screen while its first reads come in, and once settled.
    state.PauseTiming();
    const pid_t pid = gui_e2e::FindByEnvironment(std::string("TMPDIR=") + tmpl);
    const auto percent_from = [&](std::chrono::seconds from) {
      std::this_thread::sleep_until(drawn + from);
      const double cpu0 = gui_e2e::CpuSeconds(pid);
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(10s);
      return (gui_e2e::CpuSeconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    };
    early_sum += percent_from(5s);
    idle_sum += percent_from(20s);
    rss_sum += gui_e2e::StatusField(pid, "VmRSS") / 1024;
    threads_sum += gui_e2e::StatusField(pid, "Threads");
    ++idle_runs;
    state.ResumeTiming();
  }
  if (idle_runs > 0) {
    state.counters["early_cpu_percent_of_a_core"] = early_sum / idle_runs;
    state.counters["idle_cpu_percent_of_a_core"] = idle_sum / idle_runs;
    state.counters["rss_mb"] = rss_sum / idle_runs;
    state.counters["threads"] = threads_sum / idle_runs;
    const int port = std::stoi(*player);
    auto yard = varnod::gui::glimra::testing::RunIdleWindow(
        800, 480, [port] { (void)varnod::requests::GenericRequest(port, "/", "POST"); }, 10s);
    if (yard && yard->wall > 0) {
      const double yard_percent = 100 * yard->cpu / yard->wall;
      state.counters["idle_yardstick_cpu_percent"] = yard_percent;
      if (yard_percent > 0) state.counters["idle_ratio"] = idle_sum / idle_runs / yard_percent;
    }
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GuiStartToFirstStandbyFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
