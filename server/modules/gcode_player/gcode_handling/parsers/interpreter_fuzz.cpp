// A job of any user through the interpreter: every line becomes actions of the plain or
// the slicer dialect (the first byte chooses: odd is the slicer's) and the actions are
// played on the recording printer, continuations included, as the playback plays them.
// A wait that cannot end by itself (a nozzle target below the room) is cut after a
// bounded number of actions per line: on the printer a cancel ends it. What must hold:
// no layer dwell ever counts down from more than 30 s.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"

using namespace varnod;
using namespace varnod::modules;
using namespace varnod::modules::gcode_handling;

namespace {

constexpr int kActionsPerLine = 256;
constexpr char kCountdown[] = "state: Пауза: ";

void FillProfiles(const hwdata::Printer& model) {
  static const bool filled = [&] {
    material_profiles::Profile m;
    m.ExtruderTemp = 240;
    m.FlExtruderTemp = 245;
    m.TableTemp = 80;
    m.FlTableTemp = 85;
    m.ChamberTemp = 40;
    m.IdleTemp = 170;
    m.FanModelCoolingPrc = 40;
    m.MinLayerTime = 10;
    m.FlowMultiplier = 98;
    m.RetractionLength = 0.5;
    m.UnretractionLength = 0.4;
    m.RetractionSpeed = 40;
    m.FilamentPushOnClearLength = 6;
    m.BridgeSpeed = 10;
    m.BridgeFanPrc = 50;
    for (std::size_t tool = 0; tool < model.GetAllTools().size(); ++tool) {
      material_profiles::cacher::MaterialCache().NotifyChanged(static_cast<std::uint8_t>(tool), m);
      speed_profiles::cacher::SpeedCache().NotifyChanged(static_cast<std::uint8_t>(tool), {120, 90, 60, 250, 150});
    }
    return true;
  }();
  (void)filled;
}

// Plays the line's actions as the playback does, at most kActionsPerLine of them.
void PlayLine(Parser& parser, std::string_view line) {
  try {
    ActionRing actions(parser.CommandToActions(line));
    for (int played = 0; !actions.empty() && played < kActionsPerLine; ++played) {
      const GCodeAction action = actions.PopFront();
      if (!action) continue;
      const common::Status st = action();
      if (st) continue;
      if (const NeedsMoreToBePlayed* more = AsContinuation(st.error())) {
        actions.PushFront(more->Actions);
        continue;
      }
      return;
    }
  } catch (const std::exception&) {
    // The playback ends the print with the exception's text as its error.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool slicer = (data[0] & 1) != 0;
  const std::string_view job(reinterpret_cast<const char*>(data) + 1, size - 1);

  const hwdata::Printer model = recording::JetSwitchPrinter(12);
  FillProfiles(model);
  recording::RecordingPrinter printer(recording::DefaultState(model));
  storage::Storage store;
  common::FakeClock clock{common::FakeClock::WallTime(std::chrono::hours(24 * 365 * 50)), /*auto_advance=*/true};
  std::shared_ptr<ActionsLib> lib = NewActionsLibWith(model, printer.Controls(), printer.Services(&store, &clock));
  std::unique_ptr<Parser> parser;
  if (slicer) {
    parser = mrdq::CreateMRDQParser(model, printer.Controls(), std::make_shared<mrdq::MrdqActionsLib>(lib));
  } else {
    parser = CreateGCodeParser(model, printer.Controls(), lib);
  }

  for (std::size_t begin = 0; begin <= job.size();) {
    std::size_t end = job.find('\n', begin);
    if (end == std::string_view::npos) end = job.size();
    PlayLine(*parser, job.substr(begin, end - begin));
    begin = end + 1;
    for (const std::string& event : printer.Events()) {
      if (!event.starts_with(kCountdown)) continue;
      if (std::atoll(event.c_str() + sizeof kCountdown - 1) > 30) std::abort();
    }
    printer.ClearEvents();
  }
  return 0;
}
