/*
 * Runs a pressure-advance test on tool 0 and saves the raw samples of two sensors. Start hands the
 * work to Perform, which checks the hardware, heats, homes and purges, then draws the diagonal
 * lines computed by LineAdvance, SegmentExtrusion and CentredPattern. Samples are gathered in
 * batches of lines, joined in memory and written out after the last line. Early exits rely on
 * scope objects: HeatRestore covers the heaters and the fan, and the end steps cover open
 * collections, the pressure advance and the speed mode, so those objects must exist before the
 * work they undo.
 */
#include "server/modules/services/module/procedures/calibration/pa_limit_tester/pa_tester.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/common/heat_restore.h"
#include "server/modules/services/module/procedures/calibration/common/template_file.h"

namespace varnod::modules::services::calibration::pa_limit_tester {
namespace {

// The lines run at 45 degrees. These are const and not constexpr because std::cos and std::sin are
// not portable constant expressions.
const double kCos = std::cos(std::numbers::pi / 4);
const double kSin = std::sin(std::numbers::pi / 4);
constexpr double kLineLength = 3 * kSegment;
constexpr double kSpan = (kLines - 1) * kLineGap;  // across the lines, 80 mm

}  // namespace

double LineAdvance(int j) { return std::max(j - 1, 0) * kMaxAdvance / (kLines - 2); }

double SegmentExtrusion(double flow_multiplier) {
  double f = flow_multiplier / 100;
  // Written as a negated comparison so that NaN falls back to 1 as well as zero and negative
  // values. A multiplier of 100 gives 1.6 / 2.405 = 0.665, and 50 gives half of that.
  if (!(f > 0)) f = 1;
  return kSegment * 0.08 / (std::numbers::pi * 0.875 * 0.875) * f;
}

Pattern CentredPattern(double max_x, double max_y) {
  Pattern p;
  p.width = std::abs(-kSpan * kSin) + std::abs(kLineLength * kCos);
  p.height = std::abs(kSpan * kCos) + std::abs(kLineLength * kSin);
  p.x0 = 0.5 * (max_x - p.width) - std::min(0.0, kLineLength * kCos) - std::min(0.0, -kSpan * kSin);
  p.y0 = 0.5 * (max_y - p.height) - std::min(0.0, kLineLength * kSin) - std::min(0.0, kSpan * kCos);
  return p;
}

void PATester::Start(Library* lib) {
  RunStart(run_, lib, {.print_check = true, .fresh_form = true, .park = true}, [&] { Perform(lib, *run_.Tracker()); });
}

// Replaces the whole form, so both buttons must be passed again with the new value; the cancel
// button is what the check at the top of the line loop depends on.
void PATester::updatePaLabel(ServiceUiTracker& tracker, double advance) {
  const auto& labels = run_.Labels();
  tracker.SetFullForm(
      fixed_layouts::Make(LayoutTemperature, kTitle, "В процессе", common::Sprintf("Значение: %f", advance)),
      {{labels.CancelButtonLabel, false, kCancel}, {labels.ContinueButtonLabel, false, kContinue}});
}

// Two kinds of ending exist: a plain return logs the reason, or follows a cancel, and the
// procedure finishes without an error, while a thrown Panic makes it fail. The scope objects below
// do their work in both cases.
void PATester::Perform(Library* lib, ServiceUiTracker& tracker) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const hwdata::Printer& model = plain->Printer;
  zelto_gcode_queue::GCodeQueue& queue = *plain->GCodeQueue;
  const auto& labels = run_.Labels();
  auto page = [&](const std::string& description) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, kTitle, "Начало", description),
                        {{labels.CancelButtonLabel, false, kCancel}, {labels.StartButtonLabel, false, kContinue}});
  };

  tracker.SetStagesAmount(5);
  tracker.SetStage(0);
  page("Тестирование алгоритма автоматической подборки ОД");
  if (tracker.WaitUserPressButton().id == kCancel) return;

  // The hardware checks come before HeatRestore and any heating, so an unsuitable printer is left
  // as it was.
  if (model.Toolheads.empty()) {
    SERVER_LOGF("unable to run PA test: printer has no toolheads");
    return;
  }
  const hwdata::ZHomingMethodPtr homing = model.Toolheads[0]->GetZHomingMethod();
  // A dynamic_cast of a null pointer yields null, so a head without a homing method is turned away
  // here too, before GetName is called on it.
  if (dynamic_cast<const hwdata::LoadCell*>(homing.get()) == nullptr) {
    SERVER_LOGF("unable to run PA test: toolhead 0 does not use a load cell");
    return;
  }
  const auto control = model.GetFilamentControlForTool(0).first;
  if (!control) {
    SERVER_LOGF("unable to run PA test: tool 0 has no filament encoder");
    return;
  }
  const std::string load_cell = homing->GetName();
  const std::string sensor = control->SectionName;

  // From here on the heaters and the fan go back as they were, however the run ends.
  HeatRestore heat(lib, "[PA test]");

  // Read after HeatRestore is in place, so a missing profile also ends through the heat
  // restoration.
  auto profile = lib->ToolMaterial(0);
  if (!profile) {
    SERVER_LOGF("error getting profile: %s", profile.error().Message());
    return;
  }
  const commands::ProfileMap profiles{{0, *profile}};
  const double e20 = SegmentExtrusion((*profile)->FlowMultiplier);

  page("Нагрев стола и сопла");
  const auto bed = lib->GetMrdqTableTemp();
  if (!bed) {
    SERVER_LOGF("error getting bed temperature: %s", bed.error().Message());
    return;
  }
  commands::ClearTargetFromUnusedTools(profiles, lib);
  // A true result ends the run here, for instance after a cancel during the heat-up.
  if (commands::HeatUpFromProfiles(profiles, *bed, tracker, lib, false, false)) return;

  const auto homed = commands::ExecOrCancel(
      lib, tracker, gcode_handling::commands::GenericHoming(gcode_handling::CommandToGcode("G28 T0"), plain));
  // The error is tested before the cancel, so a homing that failed is reported as a failure and
  // not as a quiet end.
  if (homed.error) throw common::Panic(homed.error->Message());
  if (homed.cancelled) return;

  PlayOrFail(lib, plain->ToolChange(0, nullptr), "unable to change to tool 0: ");
  (void)queue.SendLine("DRAV_WAIT_MOVES");
  // The pattern moves give absolute X and Y targets, so they depend on this mode.
  if (auto st = queue.SendLine("G90"); !st) {
    SERVER_LOGF("unable to set absolute movement mode: %s", st.error().Message());
    return;
  }
  // Segment ends are sent as running totals of E. With 0.665 per segment a line sends 0.665, 1.330
  // and 1.996; taken as relative moves these would add up to 3.991.
  if (auto st = queue.SendLine("M82"); !st) {
    SERVER_LOGF("unable to set absolute extrusion mode: %s", st.error().Message());
    return;
  }
  PlayOrFail(lib, plain->PushThroughCleaner(10, 120), "unable to purge through cleaner: ");

  const double max_x = model.PrintVolume.MaxX;
  const double max_y = model.PrintVolume.MaxY;
  const Pattern pattern = CentredPattern(max_x, max_y);
  if (pattern.width > max_x || pattern.height > max_y) {
    SERVER_LOGF("unable to run PA test: %.1fx%.1f mm pattern does not fit %.1fx%.1f mm print volume", pattern.width,
                pattern.height, max_x, max_y);
    return;
  }

  const gcode_handling::ActionsSet approach = {
      plain->TravelTo({{'Z', 5}, {'F', 600}}),
      plain->TravelTo({{'X', pattern.x0}, {'Y', pattern.y0}, {'F', model.ServicesFeedrate}}),
      plain->TravelTo({{'Z', 0.2}, {'F', 600}}),
  };
  for (const auto& move : approach) PlayOrFail(lib, move);
  (void)queue.SendLine("DRAV_WAIT_MOVES");
  (void)queue.SendLine(common::Sprintf("SET_VELOCITY_LIMIT ACCEL=%f", 1000.0));
  (void)queue.SendLine(common::Sprintf("SET_VELOCITY_LIMIT MINIMUM_CRUISE_RATIO=%f", 0.1));

  // The flags say which collections the end steps still have to stop. Each is set after its start
  // request was accepted.
  bool load_cell_on = false;
  bool sensor_on = false;
  const common::Json load_cell_params = {{"load_cell", load_cell}};
  auto stop_load_cell = [&]() -> common::Result<common::Json> {
    // Cleared before the request goes out, so a stop that fails is not sent a second time by the
    // end steps.
    load_cell_on = false;
    return queue.SendPayload({{"method", "load_cell/end_sample_collection"}, {"params", load_cell_params}});
  };
  auto stop_sensor = [&]() -> common::Result<common::Json> {
    sensor_on = false;
    return queue.SendPayload({{"method", sensor + "/end_sample_collection"}});
  };
  // The advance line of the current tool (its shared extruder named where the head has one).
  auto advance_line = [&](double advance) {
    // Stays empty when the tool has no valid head index or the head has no shared extruder; the
    // command then goes out without EXTRUDER.
    std::string extruder;
    if (const int head = model.GetToolheadOfATool(static_cast<int>(plain->Storage->GetCurrentTool()));
        head >= 0 && static_cast<std::size_t>(head) < model.Toolheads.size()) {
      if (const auto* shared = dynamic_cast<const hwdata::ISharedExtruderStepper*>(model.Toolheads[head].get())) {
        extruder = shared->GetSharedExtruderName();
      }
    }
    return extruder.empty() ? common::Sprintf("SET_PRESSURE_ADVANCE ADVANCE=%f", advance)
                            : common::Sprintf("SET_PRESSURE_ADVANCE ADVANCE=%f EXTRUDER=%s", advance, extruder);
  };
  bool advance_sent = false;
  const double profile_advance = (*profile)->PressureAdvance;
  // The motion host collects until it is told to stop, the speed mode is what undoes the
  // test's velocity limits, and the profile's advance goes back over the test's last
  // (a print whose profile has an advance of 0 sends none).
  commands::EndSteps restore("[PA test]", {[&] {
                                              // These steps hold references to locals, so whatever
                                              // they use must be declared above restore. Being
                                              // declared after heat, restore is also destroyed
                                              // first: the speed mode returns before the heaters
                                              // do.
                                              if (!load_cell_on) return;
                                              if (auto r = stop_load_cell(); !r) {
                                                SERVER_LOGF("unable to stop load cell sample collection: %s",
                                                            r.error().Message());
                                              }
                                            },
                                            [&] {
                                              if (!sensor_on) return;
                                              if (auto r = stop_sensor(); !r) {
                                                SERVER_LOGF("unable to stop encoder sample collection: %s",
                                                            r.error().Message());
                                              }
                                            },
                                            [&] {
                                              if (!advance_sent) return;
                                              if (auto st = queue.SendLine(advance_line(profile_advance)); !st) {
                                                SERVER_LOGF("unable to restore the pressure advance: %s",
                                                            st.error().Message());
                                              }
                                            },
                                            [&] { PlayOrFail(lib, plain->SetRequestedSpeedMode(), "unable to restore the speed mode: "); }});

  // Starting as arrays and not as null makes a run without samples write "[]".
  common::Json load_cell_samples = common::Json::array();
  common::Json sensor_samples = common::Json::array();
  // Appends the answer's "result" list; false (logged) when the stop failed or gave no list.
  auto collect = [](const common::Result<common::Json>& answer, common::Json& into, const char* stop_failed,
                    const char* not_a_list) {
    // The stop_failed text is a format that takes the error message, while not_a_list is plain
    // text and is logged through "%s".
    if (!answer) {
      SERVER_LOGF(stop_failed, answer.error().Message());
      return false;
    }
    // A non-object answer is given the end iterator, so it is refused in the same place as a
    // missing "result". The end test must come before is_array, which dereferences the iterator.
    const auto result = answer->is_object() ? answer->find("result") : answer->end();
    if (result == answer->end() || !result->is_array()) {
      SERVER_LOGF("%s", not_a_list);
      return false;
    }
    // Samples are appended one by one, so the file holds a single flat list in batch order, not a
    // list per batch.
    for (const auto& sample : *result) into.push_back(sample);
    return true;
  };

  for (int j = 0; j < kLines; ++j) {
    // Every value page offers "cancel"; a press ends the run before the next line, its
    // collections stopped by the end steps and no file written.
    if (tracker.TakeCancelPress()) return;
    if (j % kLinesPerBatch == 0) {
      // The sensor starts before the load cell and stops after it, so its collection spans that of
      // the load cell. If the load cell's start is refused, sensor_on is already set and the end
      // steps stop the sensor.
      if (auto r = queue.SendPayload({{"method", sensor + "/start_sample_collection"}}); !r) {
        SERVER_LOGF("unable to start encoder sample collection: %s", r.error().Message());
        return;
      }
      sensor_on = true;
      if (auto r = queue.SendPayload({{"method", "load_cell/start_sample_collection"}, {"params", load_cell_params}});
          !r) {
        SERVER_LOGF("unable to start load cell sample collection: %s", r.error().Message());
        return;
      }
      load_cell_on = true;
    }

    const double advance = LineAdvance(j);
    updatePaLabel(tracker, advance);
    // Set before sending, so the profile's advance is put back even when this line is refused and
    // the Panic leaves the loop.
    advance_sent = true;
    if (auto st = queue.SendLine(advance_line(advance)); !st) throw common::Panic(st.error().Message());

    const double xj = pattern.x0 - kLineGap * j * kSin;
    const double yj = pattern.y0 + kLineGap * j * kCos;
    if (j > 0) PlayOrFail(lib, plain->TravelTo({{'X', xj}, {'Y', yj}, {'F', model.ServicesFeedrate}}));
    PlayOrFail(lib, plain->ResetE());
    for (int k = 1; k <= 3; ++k) {
      // The middle segment runs at 100 mm/s and the outer two at 40, sent as F6000 and F2400. The
      // speed changes therefore fall 20 and 40 mm into the line.
      gcode_handling::AxisValues axes = {{'X', xj + k * kSegment * kCos},
                                         {'Y', yj + k * kSegment * kSin},
                                         {'F', (k == 2 ? 100.0 : 40.0) * 60}};
      if (j > 0) axes.emplace_back('E', k * e20);
      PlayOrFail(lib, plain->GoTo(std::move(axes)));
    }

    // The second condition closes the short last batch, since 40 % 4 is 0 and not 3.
    if (j % kLinesPerBatch == kLinesPerBatch - 1 || j == kLines - 1) {
      (void)queue.SendLine("DRAV_WAIT_MOVES");
      // Both collections stay open for another 200 ms after the wait for the moves.
      queue.Sleep(std::chrono::milliseconds(200));
      // A failure here returns with the sensor still collecting, which its end step then stops.
      // Samples of earlier batches are dropped with the run.
      if (!collect(stop_load_cell(), load_cell_samples, "unable to stop load cell sample collection: %s",
                   "unable to save load cell samples: response result is not a list")) {
        return;
      }
      if (!collect(stop_sensor(), sensor_samples, "unable to stop encoder sample collection: %s",
                   "unable to save encoder samples: response result is not a list")) {
        return;
      }
    }
  }
  // Reached after a complete pattern; early ends leave the heaters to HeatRestore.
  commands::RestorePreheat(lib);

  struct Output {
    const common::Json& samples;
    const char* file;
    const char* what;
  };
  // The load cell file goes first and a failure ends the loop, so a failed encoder file can leave
  // a load cell file behind, but not the reverse.
  for (const Output& out : {Output{load_cell_samples, kLoadCellFile, "load cell"},
                            Output{sensor_samples, kEncoderFile, "encoder"}}) {
    std::string text;
    // dump throws on text that is not valid UTF-8. Caught here, it ends the run with a log line
    // instead of failing the procedure.
    try {
      text = out.samples.dump();
    } catch (const std::exception& e) {
      SERVER_LOGF("unable to encode %s samples: %s", out.what, e.what());
      return;
    }
    const auto written = writeTemplateFile(Env.Storage.TempPath, out.file, text);
    if (!written) {
      SERVER_LOGF("unable to write %s samples to %s: %s", out.what, out.file, written.error().Message());
      return;
    }
    SERVER_LOGF("saved %s samples to %s", out.what, *written);
  }
  // This pause passes before the end steps restore the advance and the speed mode, as they run
  // when the function's scope closes.
  queue.Sleep(std::chrono::milliseconds(1000));
}

}  // namespace varnod::modules::services::calibration::pa_limit_tester
