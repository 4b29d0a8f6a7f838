// A slicer job's moves on one core: a million G1 lines through the dialect's parser,
// its command hooks and the player into a queue that drops what it gets, with live
// views of the profile caches, so that the figure is the dialect's own. Every line
// recomputes its feed rate from the user's speeds for the current line type and its
// extrusion from the material's flow; it must reach 500 000 lines a second.
// "material_changes" changes the current tool's material in the cache every 10 000
// lines, as a user editing the profile during the print does: the views see it at the
// next move.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/null_queue.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

constexpr int kLines = 1000000;
constexpr int kDistinct = 10000;  // the lines repeat, so the job stays small in memory

// Extruding moves with three decimals, a feed rate on every tenth, a travel without E
// on every fiftieth.
std::vector<std::string> G1Lines() {
  std::vector<std::string> out;
  out.reserve(kDistinct);
  char buf[96];
  for (int i = 0; i < kDistinct; ++i) {
    const double x = 20 + (i % 1800) * 0.097, y = 35 + (i % 1300) * 0.113;
    if (i % 50 == 0) {
      std::snprintf(buf, sizeof buf, "G1 X%.3f Y%.3f F9000", x, y);
    } else if (i % 10 == 0) {
      std::snprintf(buf, sizeof buf, "G1 X%.3f Y%.3f E0.%03d F1800", x, y, 100 + i % 400);
    } else {
      std::snprintf(buf, sizeof buf, "G1 X%.3f Y%.3f E0.%03d", x, y, 100 + i % 400);
    }
    out.emplace_back(buf);
  }
  return out;
}

void BM_MrdqG1LinePath(benchmark::State& state) {
  const std::vector<std::string> lines = G1Lines();
  const hwdata::Printer model = recording::SimplePrinter();
  material_profiles::Profile material;
  material.FlowMultiplier = 98;
  material.BridgeSpeed = 10;
  material_profiles::cacher::MaterialCache().NotifyChanged(0, material);
  speed_profiles::cacher::SpeedCache().NotifyChanged(0, {120, 90, 60, 250, 150});
  storage::Storage store;
  (void)store.SaveCurrentTool(0);
  (void)store.SaveCurrentLayer(5);
  (void)store.SetSpeedModeState({1});
  ActionsLibServices services;
  const auto queue = std::make_shared<recording::NullQueue>();
  services.GCodeQueue = queue;
  services.Storage = &store;
  std::shared_ptr<ActionsLib> lib = NewActionsLibWith(model, nullptr, services);
  lib->PositionTracker.SetRelative('E', true);
  auto dialect = std::make_shared<MrdqActionsLib>(lib);  // live views
  MRDQParser parser(CreateMRDQParserTable(model), dialect);
  for (const char* header : {"M1109 S1 V60 A3000 P1 Q8", "M1105 S1"}) {
    if (!ToDeQueue(parser.CommandToActions(header)).Play(lib.get())) state.SkipWithError("the header failed");
  }
  const bool changes = state.range(0) != 0;
  for (auto _ : state) {
    for (int n = 0; n < kLines; ++n) {
      if (changes && n % 10000 == 0) {
        material.FlowMultiplier = 97 + n / 10000 % 3;
        material_profiles::cacher::MaterialCache().NotifyChanged(0, material);
      }
      lib->GCodeQueue->SetLineNumber(static_cast<std::uint32_t>(n + 1));
      ActionSetQueue q = ToDeQueue(parser.CommandToActions(lines[static_cast<std::size_t>(n % kDistinct)]));
      if (!q.Play(lib.get())) state.SkipWithError("a line failed");
    }
  }
  if (queue->moves < static_cast<std::uint64_t>(kLines)) state.SkipWithError("moves went missing");
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_MrdqG1LinePath)->ArgName("material_changes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq
