// The whole line path of a print on one core: each slicer line through the plain
// parser, its command hooks and the player into a queue that drops what it gets, so
// that the figure is the interpreter's own. It must reach a million lines a second:
// a print-time estimate then is bound by its simulated motion host, not by this.
// "with_hooks" registers a start and an end hook, as the playback's modifiers do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/gcode_player/gcode_handling/utils/slicer_lines.h"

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

void BM_PlainLinePath(benchmark::State& state) {
  const std::vector<std::string> lines = SlicerLines(kLines, /*layers=*/true);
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
