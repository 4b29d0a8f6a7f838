#include "server/modules/services/module/procedures/calibration/offset_template/offset_template.h"

#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"
#include "server/modules/services/module/procedures/calibration/common/template_file.h"

namespace varnod::modules::services::calibration::offset_template {
namespace {

using pa_template::formatFloat;

struct Pt {
  double x, y;
};

// Writes one tool's paths with absolute extrusion.
class Writer {
 public:
  Writer(std::vector<std::string>& out, const OffsetTemplate& t) : out_(out), t_(t) {
    const double filament = std::numbers::pi * 1.75 * 1.75 / 4;
    per_mm_ = t.line_width * t.layer_height / filament;
  }
  void path(const std::vector<Pt>& points, int type) {
    out_.push_back("G1 E" + formatFloat(e_ - 0.8, 5) + " F2400");
    out_.push_back(common::Sprintf("G0 X%s Y%s F9000", formatFloat(points[0].x, 3), formatFloat(points[0].y, 3)));
    out_.push_back("G1 E" + formatFloat(e_, 5) + " F2400");
    out_.push_back(common::Sprintf("M1105 S%d", type));
    for (std::size_t i = 1; i < points.size(); ++i) {
      e_ += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y) * per_mm_;
      out_.push_back(common::Sprintf("G1 X%s Y%s E%s", formatFloat(points[i].x, 3), formatFloat(points[i].y, 3),
                                     formatFloat(e_, 5)));
    }
  }

 private:
  std::vector<std::string>& out_;
  const OffsetTemplate& t_;
  double per_mm_ = 0;
  double e_ = 0;
};

std::vector<Pt> Ring(double cx, double cy, double r) {
  std::vector<Pt> pts;
  for (int i = 0; i <= 48; ++i) {
    const double a = 2 * std::numbers::pi * i / 48;
    pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return pts;
}

// One tool's half: the ring cross traced at `shift` beside the other tool's trace, and
// its teeth of both combs (tool 0 below / left of the comb's middle line, tool 1 above
// / right of it).
void ToolHalf(Writer& w, const OffsetTemplate& t, int tool, double cx, double cy, double size) {
  const double ring = size / 8;
  const double shift = tool == 0 ? 0 : t.line_width;
  for (const Pt c : {Pt{cx, cy}, Pt{cx + 2 * ring, cy}, Pt{cx - 2 * ring, cy}, Pt{cx, cy + 2 * ring},
                     Pt{cx, cy - 2 * ring}}) {
    w.path(Ring(c.x, c.y, ring - shift), 1);
  }
  const double pitch = tool == 0 ? t.pitch_tool0 : t.pitch_tool1;
  const double tooth = size / 14;
  const double x_comb = cy - size / 2 + tooth;  // the X comb's middle line
  const double y_comb = cx - size / 2 + tooth;  // the Y comb's middle line
  for (int n = -7; n <= 7; ++n) {
    const double len = n == 0 ? 1.6 * tooth : tooth;
    const double x = cx + n * pitch;
    w.path(tool == 0 ? std::vector<Pt>{{x, x_comb - len}, {x, x_comb}} : std::vector<Pt>{{x, x_comb}, {x, x_comb + len}},
           2);
    const double y = cy + n * pitch;
    w.path(tool == 0 ? std::vector<Pt>{{y_comb - len, y}, {y_comb, y}} : std::vector<Pt>{{y_comb, y}, {y_comb + len, y}},
           2);
  }
  if (tool != 0) return;
  // The combs' signs, beyond their ends: a pair that lines up on the "+" side (towards +X
  // on the X comb, +Y on the Y comb) is a reading the alignment page takes as it is, so
  // many teeth up; one on the "-" side so many down. Without them the direction of a
  // reading could not be told, and a wrong guess doubled the error.
  const double arm = tooth / 3;
  const double end = 8.5 * pitch;
  for (const double side : {1.0, -1.0}) {
    const Pt on_x{cx + side * end, x_comb};
    const Pt on_y{y_comb, cy + side * end};
    for (const Pt at : {on_x, on_y}) {
      w.path({{at.x - arm, at.y}, {at.x + arm, at.y}}, 2);
      if (side > 0) w.path({{at.x, at.y - arm}, {at.x, at.y + arm}}, 2);
    }
  }
}

std::string Build(const OffsetTemplate& t) {
  const bool big = t.line_width > 0.8;
  const double lo = big ? 31 : 15, hi = big ? 170 : 145;
  const double cx = (lo + hi) / 2, cy = big ? 100.5 : 79;
  const double size = hi - lo - 8;
  std::vector<std::string> body;
  Writer w0(body, t);
  ToolHalf(w0, t, 0, cx, cy, size);
  body.emplace_back("T11");
  // Tool 1's half counts its extrusion from 0, but the tool change leaves E where its
  // purge put it (tool 0's E, with fast switching off or a change compensation): without
  // the reset tool 1's first retraction pulls back all tool 0 extruded and its half
  // prints nothing.
  body.emplace_back("G92 E0");
  Writer w1(body, t);
  ToolHalf(w1, t, 1, cx, cy, size);

  const int type = big ? 4 : 2;
  std::vector<std::string> head = {
      ";LINES_COUNT_SERVICE=7",
      std::string(";TID: ") + (big ? "3c0c1f4e-0d6b-4a55-9d1e-000000000008" : "3c0c1f4e-0d6b-4a55-9d1e-000000000002"),
      ";TASK_TIME_MERIDAN_0=600",
      ";TASK_TIME_MERIDAN_1=480",
      ";FIL_LENGTH_MERIDAN_0=1000",
      ";FIL_LENGTH_MERIDAN_1=1000",
      ";MERIDAN_X",
      ";MERIDANX2",
      common::Sprintf(";MERIDAN_SOPLO1_TYPE=%d", type),
      common::Sprintf(";MERIDAN_SOPLO2_TYPE=%d", type),
      ";MERIDAN_PERIMETERS_COUNT=1",
      ";MERIDAN_LAYER_WIDTH=" + formatFloat(t.line_width, 2),
      ";MERIDAN_FIRST_LAYER_HEIGHT=" + formatFloat(t.layer_height, 2),
      ";MERIDAN_LAYER_HEIGHT=" + formatFloat(t.layer_height, 2),
      ";MERIDAN_ACTIVE_SOPLO=3",
      ";MERIDAN_END_PARAMS",
      // Base profile 0 has no speed in any speed profile: the printer keeps the
      // template's own speeds, which the vernier's fine teeth need.
      "M1109 S1 P0 V20 A500 J5 I1 ;outline",
      "M1109 S2 P0 V15 A500 J5 I1 ;vernier teeth",
      "G21",
      "G90",
      "M104 T0",
      "M104 T1",
      "M190",
      "M109 T0",
      "M109 T1",
      kHomingLine,
      "T11",
      "T10",
      kExtrusionModeLine,
      "G92 E0",
      ";LAYER_COUNT:1",
      common::Sprintf("M532 L0 Z%s R%s", formatFloat(t.layer_height, 1), formatFloat(t.layer_height, 1)),
      "G0 Z" + formatFloat(t.layer_height, 2) + " F600",
  };
  std::string out;
  for (const std::string& l : head) out.append(l).push_back('\n');
  for (const std::string& l : body) out.append(l).push_back('\n');
  out += ";SETTINGS: one layer, two tools, vernier pitch " + formatFloat(t.pitch_tool0, 2) + " / " +
         formatFloat(t.pitch_tool1, 2) + " mm\nM2\n";
  return out;
}

}  // namespace

common::Result<OffsetTemplate> ChooseTemplate(int type0, int type1) {
  if (type0 != type1) return common::Fail(common::Error(kNozzleTypesDiffer));
  return type0 == 4 ? kTemplate08 : kTemplate;
}

const std::string& TemplateJob(const OffsetTemplate& t) {
  static const std::string job08 = Build(kTemplate08);
  static const std::string job = Build(kTemplate);
  return std::string_view(t.file_name) == kTemplate08.file_name ? job08 : job;
}

common::Result<std::string> WithBedMesh(std::string_view job, const OffsetTemplate& t) {
  if (job.find(kHomingLine) == std::string_view::npos) {
    return common::Fail(common::Error("offset template does not contain the expected homing command"));
  }
  const auto at = job.find(kExtrusionModeLine);
  if (at == std::string_view::npos) {
    return common::Fail(common::Error("offset template does not contain the extrusion mode command"));
  }
  std::string out(job.substr(0, at));
  out += kExtrusionModeLine;
  out += "\n" + common::Sprintf("EXCLUDE_OBJECT_DEFINE NAME=%s POLYGON=%s\n%s", kObjectName, t.outline, kBedMeshLine);
  out += job.substr(at + std::string_view(kExtrusionModeLine).size());
  return out;
}

common::Result<template_settings::DisabledSettings> printOffsetTemplate(Library* lib, TemplatePlayer& player,
                                                                        const env::StorageEnv& storage) {
  storage::Storage& store = *lib->Lib()->Storage;
  int types[2] = {2, 2};
  for (int tool = 0; tool < 2; ++tool) {
    const auto type = store.GetMeridanNozzleType(tool);
    if (!type) return common::Fail(common::Errorf("read nozzle type of tool %d: %w", tool, type.error()));
    types[tool] = static_cast<int>(type->value);
  }
  const auto chosen = ChooseTemplate(types[0], types[1]);
  if (!chosen) return common::Fail(chosen.error());
  std::string job = TemplateJob(*chosen);
  if (store.GetMapIsUsedState()) {
    auto meshed = WithBedMesh(job, *chosen);
    if (!meshed) return common::Fail(meshed.error());
    job = std::move(*meshed);
  }
  const auto path = writeTemplateFile(storage.TempPath, chosen->file_name, job);
  if (!path) return common::Fail(path.error());
  auto disabled = template_settings::disablePrintSettings(store, storage.PersistantPath, 2, false, false);
  if (!disabled) return disabled;
  if (auto st = lib->Lib()->GCodeQueue->ReleaseOwnership(); !st) {
    return common::Fail(disabled->restore(common::Errorf("release gcode queue: %w", st.error())).error());
  }
  if (auto st = StartTemplatePrint(player, TemplateStart{*path, false, false}); !st) {
    return common::Fail(disabled->restore(common::Errorf("start offset template playback: %w", st.error())).error());
  }
  return disabled;
}

void PrintOffsetTemplate::Start(Library* lib) {
  RunStart(run_, lib, {.print_check = true, .fresh_form = true}, [&] { Perform(lib); });
}

void PrintOffsetTemplate::Perform(Library* lib) {
  const auto tracker = run_.Tracker();
  const auto locale = run_.Locale();
  const auto& text = locale->Services.PrintOffsetTemplate;
  if (template_settings::selectPrintProfilesForTools(*tracker, text.ServiceName, text.StartPrompt.Title,
                                                     text.StartPrompt.Description,
                                                     locale->Services.Common.StartButtonLabel, {0, 1})) {
    return;
  }
  if (RefusedTemplateTemperatures(lib, *tracker, {0, 1}, text.ServiceName, locale->Services.Common.FinishButtonLabel)) {
    return;
  }
  CheckFilament(lib, *locale);
  // What the print heats and blows goes back as it was however the run ends: a print
  // that failed leaves the part-cooling fan running.
  HeatRestore heat(lib, "[POT]");
  PlayerClient player(gcode_player::CreateGCodePlayerApiClient());
  zelto_gcode_queue::GCodeQueue& queue = *lib->Lib()->GCodeQueue;
  auto disabled = printOffsetTemplate(lib, player, storage_);
  if (!disabled) {
    utils::TakeQueueBackErrorless(queue);
    throw common::Panic(disabled.error().Message() == kNozzleTypesDiffer ? text.ErrorNozzlesMismatch
                                                                           : disabled.error().Message());
  }
  {
    TemplatePrintForm form(*tracker, *locale,
                           fixed_layouts::Make(LayoutTemperature, text.ServiceName, text.Printing.Title,
                                               text.Printing.Description),
                           player, false, *lib->Lib()->Storage);
    const auto ended = AwaitTemplatePrint(player, [&](const gcode_player::Status& s) { return form.Poll(s); });
    if (!ended) SERVER_LOGF("[POT] %v", ended.error());
  }
  if (auto st = disabled->restore(std::nullopt); !st) throw common::Panic(st.error().Message());
  if (auto st = utils::TakeQueueBack(queue); !st) {
    throw common::Panic(common::Errorf("take the gcode queue back after the template print: %w", st.error()).Message());
  }
}

}  // namespace varnod::modules::services::calibration::offset_template
