// The printer server's CPU time while a template print runs, with and without the
// template-print form polling it: the alignment template once printed by its procedure
// through the server's services (the form reads the playback's status every 200 ms and
// the settings on each read), once the same job file started on the playback directly,
// with no procedure running. Both are measured over the same stretch of their print
// (a window of printing after the start routine), as the server process's user and
// system time (/proc/<pid>/stat) per second of wall time; the difference is what the
// form's polling costs. Both prints are cancelled after their window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/catalogue.h"
#include "tests/e2e/calibration_template_prints/template_world.h"
#include "tests/e2e/support/bench_iterations.h"

namespace {

using namespace e2e::template_prints;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;

// The measuring window, within the job's own lines, which play for under a minute. The
// test command's smoke run (PRINTER_BENCH_SMOKE) only sees that the polled print gets
// under way and is measured: a short window, and no second print on the playback alone
// (each print first runs its whole start routine, about a minute here).
const std::chrono::seconds kWindow = e2e::BenchSmoke() ? 5s : 30s;
constexpr char kJob[] = "/tmp/dravserver/services/offsetTemplate.mrdq";

// The user and system time of the printer server (this process's child running
// "--server"), in seconds; negative when it cannot be found.
double ServerCpuSeconds() {
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("varnod") == std::string::npos || args.find("--server") == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field[15];
    for (std::string& f : field) rest >> f;
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (field[1] != parent) continue;
    return (std::stod(field[11]) + std::stod(field[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// Printing, past the start routine: the job's own lines are being played.
bool PrintingTheJob() {
  const Json s = e2e::PlayerStatus();
  return s.value("is_playing", false) && !s.value("is_busy", true) && s.value("filament_used_mm", 0.0) > 0;
}

// CPU seconds per wall second over the window, once the print plays its job.
double CpuPerSecondOfPrint(benchmark::State& state) {
  if (!e2e::WaitFor(PrintingTheJob, 900s)) {
    state.SkipWithError(("the print does not get under way: " + e2e::PlayerStatus().dump()).c_str());
    return 0;
  }
  const double cpu0 = ServerCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const double cpu1 = ServerCpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (cpu0 < 0 || cpu1 < 0) state.SkipWithError("the server's process is not found");
  if (!e2e::PlayerStatus().value("is_playing", false)) state.SkipWithError("the print ended inside the window");
  return (cpu1 - cpu0) / wall;
}

void BM_ServerCpuWhileTheFormPollsATemplatePrint(benchmark::State& state) {
  std::string why;
  if (!world::PrinterWorld::Enter(&why)) return state.SkipWithError(why.c_str());
  world::PrinterWorld printer;
  if (auto started = printer.Start(e2e::calibration_runs::kPrintingPlant, TemplateConfig); !started) {
    return state.SkipWithError(started.error().Message().c_str());
  }
  for (const std::string& failed : {BindTemplateBoard(printer.Board()), ApplySetting("autoleveling_before_print", false),
                                    ApplySetting("chamber_is_used", false)}) {
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
  }
  // The prints heat to the tools' material profiles, which the server's start-up gives
  // them; with a cool bed the start routine goes on without the bed's modelled heat-up.
  if (const std::string failed = UseProfilesWithACoolBed(); !failed.empty()) return state.SkipWithError(failed.c_str());
  svc::ServicesApiClient services;
  services.port = kServerServicesPort;
  if (!e2e::WaitFor([&] { return services.GetStatus() == std::uint8_t{1}; }, 120s)) {
    return state.SkipWithError("the server's services do not answer");
  }
  double polled = 0, bare = 0;
  for (auto _ : state) {
    // The procedure, its profile page answered; the form polls until the print ends.
    if (!services.StartService(svc::kGroupNozzleOffset, 2)) return state.SkipWithError("the template does not start");
    const bool profiles = e2e::WaitFor([&] {
      auto f = services.GetFullForm();
      return f && f->layout.type == svc::LayoutFilamentSelector && services.SendInteraction("continue", f->id);
    }, 60s);
    if (!profiles) return state.SkipWithError("no profile page");
    polled = CpuPerSecondOfPrint(state);
    (void)e2e::Call(e2e::kPlayerPort, "PUT", "/cancel");
    if (!e2e::WaitFor([&] { return services.GetStatus() == std::uint8_t{1}; }, 300s)) {
      return state.SkipWithError("the procedure does not end after the cancel");
    }
    if (e2e::BenchSmoke()) continue;
    // The same job on the playback alone.
    const auto [code, body] = e2e::Call(e2e::kPlayerPort, "PUT", "/start",
                                        Json{{"path", kJob}, {"disable_postprint_notify", true}});
    if (code != 200) return state.SkipWithError(("the playback refuses the job: " + body.dump()).c_str());
    bare = CpuPerSecondOfPrint(state);
    (void)e2e::Call(e2e::kPlayerPort, "PUT", "/cancel");
    (void)e2e::WaitFor([] { return !e2e::PlayerStatus().value("is_playing", true); }, 300s);
  }
  state.counters["cpu_ms_per_s_polled"] = 1000 * polled;
  state.counters["cpu_ms_per_s_bare"] = 1000 * bare;
  state.counters["form_poll_cpu_ms_per_s"] = 1000 * (polled - bare);
  std::printf("server CPU per second of print: %.1f ms with the form polling, %.1f ms without, %.1f ms the form\n",
              1000 * polled, 1000 * bare, 1000 * (polled - bare));
  printer.Stop();
}
BENCHMARK(BM_ServerCpuWhileTheFormPollsATemplatePrint)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
