// The whole line path of a print on one core: each slicer line through the plain
// parser, its command hooks and the player into a queue that drops what it gets, so
// that the figure is the interpreter's own. It must reach a million lines a second:
// a print-time estimate then is bound by its simulated motion host, not by this.
// "with_hooks" registers a start and an end hook, as the playback's modifiers do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

constexpr int kLines = 200000;

class NullQueue final : public zelto_gcode_queue::GCodeQueue, public zelto_gcode_queue::MovementQueue {
 public:
  common::Status AcquireOwnership(std::string_view) override { return common::Ok(); }
  common::Status ReleaseOwnership() override { return common::Ok(); }
  common::Status SendLine(std::string_view) override { return common::Ok(); }
  common::Result<common::Json> SendPayload(const common::Json&) override { return common::Json::object(); }
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds) override {}
  common::Status SendMovement(std::string_view, const MotionParams& m, std::chrono::nanoseconds d) override {
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(d);
    return common::Ok();
  }
};

// A layer as a slicer writes it: perimeters and infill with extrusion, retractions
// around travels, a fan change and a layer marker now and then.
std::vector<std::string> SlicerLines() {
  std::vector<std::string> out;
  out.reserve(kLines);
  char buf[96];
  double e = 0;
  for (int i = 0; i < kLines; ++i) {
    const double x = 20 + (i % 1800) * 0.097, y = 35 + (i % 1300) * 0.113;
    if (i % 5000 == 0) {
      std::snprintf(buf, sizeof buf, ";LAYER_CHANGE");
    } else if (i % 5000 == 1) {
      std::snprintf(buf, sizeof buf, "M106 S%d", 128 + i % 100);
    } else if (i % 50 == 0) {
      std::snprintf(buf, sizeof buf, "G1 E-0.8 F2100");
    } else if (i % 50 == 1) {
      std::snprintf(buf, sizeof buf, "G0 F9000 X%.3f Y%.3f", x, y);
    } else if (i % 50 == 2) {
      std::snprintf(buf, sizeof buf, "G1 E0.8 F2100");
    } else {
      e += 0.0337;
      std::snprintf(buf, sizeof buf, "G1 X%.3f Y%.3f E%.5f", x, y, e);
    }
    out.emplace_back(buf);
  }
  return out;
}

void BM_PlainLinePath(benchmark::State& state) {
  const std::vector<std::string> lines = SlicerLines();
  const hwdata::Printer model = recording::SimplePrinter();
  storage::Storage store;
  ActionsLibServices services;
  services.GCodeQueue = std::make_shared<NullQueue>();
  services.Storage = &store;
  std::shared_ptr<ActionsLib> lib = NewActionsLibWith(model, nullptr, services);
  GCodeParser parser(CreateGCodeParserTable(model), lib);
  if (state.range(0) != 0) {
    lib->CommandsHooks.OnCommandProcessStart.RegisterHook([](ActionsLib* const&) { return common::Ok(); });
    lib->CommandsHooks.OnCommandProcessEnd.RegisterHook([](ActionsLib* const&) { return common::Ok(); });
  }
  lib->PositionTracker.SetRelative('E', true);
  for (auto _ : state) {
    std::uint32_t n = 0;
    for (const std::string& line : lines) {
      lib->GCodeQueue->SetLineNumber(++n);
      ActionSetQueue q = ToDeQueue(parser.CommandToActions(line));
      if (!q.Play(lib.get())) state.SkipWithError("a line failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PlainLinePath)->ArgName("with_hooks")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::modules::gcode_handling
