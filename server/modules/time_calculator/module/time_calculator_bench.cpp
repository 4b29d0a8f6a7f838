// The estimate of a synthetic two-hour job (about 300 000 lines: 300 layers of 1 000
// short extruding moves, a retraction, Z move and unretraction per layer, a dwell every
// tenth layer) through the module's replay: the line streamer, the interpreter, the
// worker's batches and the real zelto in calculator mode. Beside it the calculator
// alone: the same lines sent raw in the worker's batches. Run it on one core with
// `taskset -c N`.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/time_calculator/module/session.h"

namespace varnod::modules::time_calculator {
namespace {

namespace fs = std::filesystem;

std::string TwoHourJob() {
  // The sample printer's heater is "extruder"; the job heats it before it extrudes.
  std::string out = "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=210\nG28\nG90\nM83\nG1 X20 Y20 F9000\n";
  char line[128];
  double x = 20, y = 20, dir = 1;
  for (int layer = 0; layer < 300; ++layer) {
    std::snprintf(line, sizeof(line), "G1 E-0.8 F2100\nG1 Z%.3f F600\nG1 E0.8 F2100\n", (layer + 1) * 0.3);
    out += line;
    if (layer % 10 == 9) out += "G4 P500\n";
    for (int i = 0; i < 1000; ++i) {
      x += dir * 1.2;
      if (x > 200 || x < 20) {
        dir = -dir;
        x += 2 * dir * 1.2;
        y += 1.2;
        if (y > 200) y = 20;
      }
      std::snprintf(line, sizeof(line), i == 0 ? "G1 X%.3f Y%.3f E%.5f F3000\n" : "G1 X%.3f Y%.3f E%.5f\n", x, y,
                    1.2 * 0.05);
      out += line;
    }
  }
  return out;
}

struct Fixture {
  std::string dir;
  std::string jobs;
  std::string job;
  std::string text;
  env::Environment env;
  std::shared_ptr<fs_streamer::FsStreamer> streamer;
  ZeltorWorkerPool pool;
  Fixture() {
    char tmpl[] = "/tmp/tcalc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    jobs = dir + "/jobs";
    fs::create_directories(jobs);
    fs::create_directories(dir + "/tmp");
    text = TwoHourJob();
    job = jobs + "/two_hours.gcode";
    std::ofstream(job) << text;
    std::ifstream cfg(SAMPLE_CONFIG);
    std::stringstream ss;
    ss << cfg.rdbuf();
    std::ofstream(dir + "/printer.cfg") << ss.str();
    env.ZeltoSettings.ZeltoPath = ZELTO_PATH;
    env.ZeltoSettings.ZeltoConfigPath = dir + "/printer.cfg";
    env.Storage.TempPath = dir + "/tmp";
    env.Printer = gcode_handling::recording::SimplePrinter();
    streamer = gcode_handling::recording::StartLineStreamer(jobs);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& Shared() {
  // Left alive at exit (the worker pool's threads may still hold it), but its folder is
  // removed then.
  static Fixture* f = [] {
    auto* made = new Fixture();
    std::atexit([] { fs::remove_all(Shared().dir); });
    return made;
  }();
  return *f;
}

void BM_EstimateThroughModule(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  std::size_t errors = 0;
  for (auto _ : state) {
    SessionServices services;
    services.Pool = &f.pool;
    services.PlaybackSpeedFactor = [] { return 1.0; };
    services.Metadata = [](const std::string&) -> common::Result<metadata_analyzer::GCodeMetadata> {
      metadata_analyzer::GCodeMetadata m;
      m.LinesTotal = 304000;
      return m;
    };
    TimeCalculatorSession session = NewSession(f.env.Printer, f.env, services);
    const CalcOutcome out = session.calculateDurationOfFile(f.job, [](int, double) {}, nullptr);
    if (out.error) {
      state.SkipWithError(out.error->Message().c_str());
      return;
    }
    seconds = out.seconds;
    errors = session.Errors.size();
  }
  state.counters["estimate_h"] = seconds / 3600;
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_EstimateThroughModule)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CalculatorAlone(benchmark::State& state) {
  Fixture& f = Shared();
  double seconds = 0;
  for (auto _ : state) {
    auto worker = f.pool.Acquire(f.env, nullptr, "");
    if (!worker) {
      state.SkipWithError(worker.error().Message().c_str());
      return;
    }
    std::size_t start = 0;
    while (start < f.text.size()) {
      std::size_t end = f.text.find('\n', start);
      if (end == std::string::npos) end = f.text.size();
      (void)(*worker)->SendLine(std::string_view(f.text).substr(start, end - start));
      start = end + 1;
    }
    auto done = (*worker)->Finish();
    if (!done) {
      state.SkipWithError(done.error().Message().c_str());
      return;
    }
    seconds = done->PrintTime;
    f.pool.Release(*worker);
  }
  state.counters["estimate_h"] = seconds / 3600;
}
BENCHMARK(BM_CalculatorAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace varnod::modules::time_calculator
