#include "motionhost/internal/extras/delta_calibrate/delta_calibrate.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::delta_calibrate {

namespace {

using configfile::Above;
using configfile::Count;

constexpr double kDistanceFactors[] = {0.95, 0.90, 0.85, 0.70, 0.75, 0.80};
constexpr int kMaxSavedIndex = 998;
constexpr double kMeasureWeight = 0.5;
constexpr double kRidgeRadius = 4.5;
constexpr double kOuterRadius = 65;
constexpr double kOuterRidgeRadius = kOuterRadius + kRidgeRadius;
constexpr double kUnusable = 9999999999999.9;
constexpr double kMeasureAngles[] = {210, 270, 330, 30, 90, 150};

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

class ToolHeadView final : public DeltaToolHead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  void FlushStepGeneration() override { th_->FlushStepGeneration(); }
  std::map<std::string, double> StepperPositions() override {
    std::map<std::string, double> out;
    for (const auto& s : th_->GetKinematics()->GetSteppers()) out[s->GetName()] = s->GetCommandedPosition();
    return out;
  }
  std::vector<double> CalcPosition(const std::map<std::string, double>& positions) override {
    return th_->GetKinematics()->CalcPosition(positions);
  }
  std::shared_ptr<kinematics::DeltaCalibration> GetCalibration() override {
    auto* provider = dynamic_cast<kinematics::DeltaCalibrationProvider*>(th_->GetKinematics().get());
    return provider != nullptr ? provider->GetCalibration() : nullptr;
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

std::string StableText(const Stable& s) { return common::Sprintf("%.3f,%.3f,%.3f", s[0], s[1], s[2]); }

std::string HeightsText(const std::vector<HeightPosition>& hs) {
  std::string out = "[";
  for (const auto& h : hs) out += common::Sprintf("%s(%v, (%v, %v, %v))", out.size() > 1 ? ", " : "", h.zOffset, h.spos[0], h.spos[1], h.spos[2]);
  return out + "]";
}

std::string DistancesText(const std::vector<DistanceMeasurement>& ds) {
  std::string out = "[";
  for (const auto& d : ds) {
    out += common::Sprintf("%s(%v, (%v, %v, %v), (%v, %v, %v))", out.size() > 1 ? ", " : "", d.dist, d.spos1[0],
                           d.spos1[1], d.spos1[2], d.spos2[0], d.spos2[1], d.spos2[2]);
  }
  return out + "]";
}

// The position of a stable position under a calibration: at least X, Y, Z.
common::Result<std::vector<double>> Position(kinematics::DeltaCalibration& cal, const Stable& spos) {
  std::vector<double> p = TRY(cal.GetPositionFromStable(spos));
  if (p.size() < 3) return common::Fail(errors::NewCommandError("stable position has less than three axes"));
  return p;
}

double Distance(const std::vector<double>& a, const std::vector<double>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

double ParamOr0(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? 0 : it->second;
}

}  // namespace

common::Result<std::shared_ptr<DeltaToolHead>> AsDeltaToolHead(const configfile::ObjectPtr& obj) {
  if (auto view = std::dynamic_pointer_cast<DeltaToolHead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<DeltaToolHead>(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

Params CoordinateDescent(const std::vector<std::string>& names, const Params& start, const ErrorFunc& error) {
  Params params = start;
  std::map<std::string, double> steps;
  for (const auto& name : names) steps[name] = 1.0;
  double best = error(params);
  logging::Infof("Coordinate descent initial error: %v", best);
  auto steps_sum = [&] {
    double sum = 0;
    for (const auto& [name, step] : steps) sum += step;
    return sum;
  };
  int rounds = 0;
  while (steps_sum() > 1e-5 && rounds < 10000) {
    for (const auto& name : names) {
      const double orig = params[name];
      params[name] = orig + steps[name];
      double err = error(params);
      if (err < best) {
        best = err;
        steps[name] *= 1.1;
        continue;
      }
      params[name] = orig - steps[name];
      err = error(params);
      if (err < best) {
        best = err;
        steps[name] *= 1.1;
        continue;
      }
      params[name] = orig;
      steps[name] *= 0.9;
    }
    ++rounds;
  }
  logging::Infof("Coordinate descent best_err: %v  rounds: %d", best, rounds);
  return params;
}

common::Result<std::shared_ptr<DeltaCalibrate>> DeltaCalibrate::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<DeltaCalibrate> dc(new DeltaCalibrate());
  dc->printer_ = config.GetPrinter();
  std::weak_ptr<DeltaCalibrate> weak = dc;
  dc->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) (void)TRY(self->LookupCalibration());
    return Done();
  });
  const double radius = TRY(config.GetFloat("radius", Above(0.0)));
  std::vector<probe::ProbePoint> points{{0, 0}};
  for (int i = 0; i < 6; ++i) {
    const double a = (90 + 60 * i) * M_PI / 180;
    const double d = radius * kDistanceFactors[i];
    points.emplace_back(std::cos(a) * d, std::sin(a) * d);
  }
  dc->probe_helper_ = TRY(probe::ProbePointsHelper::New(
      config,
      [weak](const std::vector<manual_probe::ProbeResult>& results) -> common::Result<std::string> {
        auto self = weak.lock();
        if (!self) return std::string();
        return self->ProbeFinalize(results);
      },
      points));
  RETURN_IF_ERROR(dc->probe_helper_->MinimumPoints(3));
  auto has = [&](const std::string& option) { return config.GetFileConfig().HasOption(config.GetName(), option); };
  auto stable = [&](const std::string& option) -> common::Result<Stable> {
    const std::vector<double> v = TRY(config.GetFloatList(option, Count(3)));
    return Stable{v[0], v[1], v[2]};
  };
  for (int i = 0; i <= kMaxSavedIndex && has(common::Sprintf("height%d", i)); ++i) {
    const double z = TRY(config.GetFloat(common::Sprintf("height%d", i)));
    dc->last_probe_positions_.push_back({z, TRY(stable(common::Sprintf("height%d_pos", i)))});
  }
  for (int i = 0; i <= kMaxSavedIndex && has(common::Sprintf("manual_height%d", i)); ++i) {
    const double z = TRY(config.GetFloat(common::Sprintf("manual_height%d", i)));
    dc->manual_heights_.push_back({z, TRY(stable(common::Sprintf("manual_height%d_pos", i)))});
  }
  for (int i = 0; i <= kMaxSavedIndex && has(common::Sprintf("distance%d", i)); ++i) {
    const double dist = TRY(config.GetFloat(common::Sprintf("distance%d", i)));
    const Stable p1 = TRY(stable(common::Sprintf("distance%d_pos1", i)));
    const Stable p2 = TRY(stable(common::Sprintf("distance%d_pos2", i)));
    dc->last_distances_.push_back({dist, p1, p2});
  }
  dc->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(dc->printer_->LookupObject("gcode")));
  if (!dc->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(dc->gcode_->RegisterCommand(
      "DELTA_CALIBRATE",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->probe_helper_->StartProbe(g) : common::Ok();
      },
      {gcode::Desc("Delta calibration script")}));
  RETURN_IF_ERROR(dc->gcode_->RegisterCommand(
      "DELTA_ANALYZE",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdDeltaAnalyze(g) : common::Ok();
      },
      {gcode::Desc("Extended delta calibration tool")}));
  return dc;
}

common::Result<std::shared_ptr<kinematics::DeltaCalibration>> DeltaCalibrate::LookupCalibration() {
  auto toolhead = TRY(AsDeltaToolHead(TRY(printer_->LookupObject("toolhead"))));
  auto cal = toolhead->GetCalibration();
  if (!cal) return common::Fail(errors::NewConfigError("Delta calibrate is only for delta printers"));
  return cal;
}

common::Result<std::string> DeltaCalibrate::ProbeFinalize(const std::vector<manual_probe::ProbeResult>& results) {
  auto cal = TRY(LookupCalibration());
  std::vector<HeightPosition> probes;
  for (const auto& r : results) probes.push_back({r.TestZ - r.BedZ, cal->CalcStablePosition({r.TestX, r.TestY, r.TestZ})});
  last_probe_positions_ = probes;
  RETURN_IF_ERROR(CalculateParams(probes, last_distances_));
  return std::string();
}

common::Status DeltaCalibrate::CalculateParams(const std::vector<HeightPosition>& probes,
                                               const std::vector<DistanceMeasurement>& distances) {
  std::vector<HeightPosition> heights = manual_heights_;
  heights.insert(heights.end(), probes.begin(), probes.end());
  auto cal = TRY(LookupCalibration());
  const auto [names, start] = cal->CoordinateDescentParams(!distances.empty());
  logging::Infof("Calculating delta_calibrate with:\n%s\n%s\nInitial delta_calibrate parameters: %v", HeightsText(heights),
                 DistancesText(distances), start);
  const double weight =
      distances.empty() ? 1.0 : static_cast<double>(distances.size()) / (kMeasureWeight * static_cast<double>(probes.size()));
  const ErrorFunc error = [&](const Params& params) {
    auto candidate = cal->NewCalibration(params);
    double total = 0;
    for (const auto& h : heights) {
      auto pos = Position(*candidate, h.spos);
      if (!pos) return kUnusable;
      total += ((*pos)[2] - h.zOffset) * ((*pos)[2] - h.zOffset);
    }
    total *= weight;
    for (const auto& d : distances) {
      auto p1 = Position(*candidate, d.spos1);
      auto p2 = Position(*candidate, d.spos2);
      if (!p1 || !p2) return kUnusable;
      const double diff = Distance(*p1, *p2) - d.dist;
      total += diff * diff;
    }
    return total;
  };
  const Params params = CoordinateDescent(names, start, error);
  logging::Infof("Calculated delta_calibrate parameters: %v", params);
  auto next = cal->NewCalibration(params);
  for (const auto& h : heights) {
    const std::vector<double> orig = TRY(Position(*cal, h.spos));
    const std::vector<double> now = TRY(Position(*next, h.spos));
    logging::Infof("height orig: %.6f new: %.6f goal: %.6f", orig[2], now[2], h.zOffset);
  }
  for (const auto& d : distances) {
    const double orig = Distance(TRY(Position(*cal, d.spos1)), TRY(Position(*cal, d.spos2)));
    const double now = Distance(TRY(Position(*next, d.spos1)), TRY(Position(*next, d.spos2)));
    logging::Infof("distance orig: %.6f new: %.6f goal: %.6f", orig, now, d.dist);
  }
  RETURN_IF_ERROR(SaveState(probes, distances, params));
  gcode_->RespondInfo("The SAVE_CONFIG command will update the printer config file\nwith these parameters and restart the printer.", true);
  return common::Ok();
}

common::Status DeltaCalibrate::SaveState(const std::vector<HeightPosition>& probes,
                                         const std::vector<DistanceMeasurement>& distances, const Params& params) {
  auto config = std::dynamic_pointer_cast<configfile::PrinterConfig>(TRY(printer_->LookupObject("configfile")));
  if (!config) return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  auto set = [&](const std::string& section, const std::string& option, double v) {
    config->Set(section, option, value::Value(common::Sprintf("%.6f", v)));
  };
  // The linear delta's options; a rotary delta's parameter map has its own names.
  const bool rotary = params.contains("shoulder_radius");
  std::string reply;
  if (rotary) {
    set("printer", "shoulder_radius", ParamOr0(params, "shoulder_radius"));
    set("printer", "shoulder_height", ParamOr0(params, "shoulder_height"));
  } else {
    set("printer", "delta_radius", ParamOr0(params, "radius"));
  }
  for (const char* tower : {"a", "b", "c"}) {
    const std::string section = std::string("stepper_") + tower, t = tower;
    set(section, "angle", ParamOr0(params, "angle_" + t));
    if (rotary) {
      set(section, "upper_arm_length", ParamOr0(params, "upper_arm_" + t));
      set(section, "lower_arm_length", ParamOr0(params, "lower_arm_" + t));
    } else {
      set(section, "arm_length", ParamOr0(params, "arm_" + t));
    }
    set(section, "position_endstop", ParamOr0(params, "endstop_" + t));
    reply += common::Sprintf("stepper_%s: position_endstop: %.6f angle: %.6f ", t, ParamOr0(params, "endstop_" + t),
                             ParamOr0(params, "angle_" + t));
    reply += rotary ? common::Sprintf("upper_arm_length: %.6f lower_arm_length: %.6f\n", ParamOr0(params, "upper_arm_" + t),
                                      ParamOr0(params, "lower_arm_" + t))
                    : common::Sprintf("arm_length: %.6f\n", ParamOr0(params, "arm_" + t));
  }
  reply += rotary ? common::Sprintf("shoulder_radius: %.6f shoulder_height: %.6f", ParamOr0(params, "shoulder_radius"),
                                    ParamOr0(params, "shoulder_height"))
                  : common::Sprintf("delta_radius: %.6f", ParamOr0(params, "radius"));
  config->RemoveSection("delta_calibrate");
  for (std::size_t i = 0; i < probes.size(); ++i) {
    config->Set("delta_calibrate", common::Sprintf("height%d", i), value::Value(probes[i].zOffset));
    config->Set("delta_calibrate", common::Sprintf("height%d_pos", i), value::Value(StableText(probes[i].spos)));
  }
  for (std::size_t i = 0; i < manual_heights_.size(); ++i) {
    config->Set("delta_calibrate", common::Sprintf("manual_height%d", i), value::Value(manual_heights_[i].zOffset));
    config->Set("delta_calibrate", common::Sprintf("manual_height%d_pos", i), value::Value(StableText(manual_heights_[i].spos)));
  }
  for (std::size_t i = 0; i < distances.size(); ++i) {
    config->Set("delta_calibrate", common::Sprintf("distance%d", i), value::Value(distances[i].dist));
    config->Set("delta_calibrate", common::Sprintf("distance%d_pos1", i), value::Value(StableText(distances[i].spos1)));
    config->Set("delta_calibrate", common::Sprintf("distance%d_pos2", i), value::Value(StableText(distances[i].spos2)));
  }
  gcode_->RespondInfo(reply, true);
  return common::Ok();
}

common::Status DeltaCalibrate::AddManualHeight(double height) {
  auto toolhead = TRY(AsDeltaToolHead(TRY(printer_->LookupObject("toolhead"))));
  toolhead->FlushStepGeneration();
  const std::vector<double> pos = toolhead->CalcPosition(toolhead->StepperPositions());
  auto cal = TRY(LookupCalibration());
  auto at = [&](std::size_t i) { return i < pos.size() ? pos[i] : 0.0; };
  manual_heights_.push_back({height, cal->CalcStablePosition({at(0), at(1), at(2)})});
  gcode_->RespondInfo(common::Sprintf("Adding manual height: %.3f,%.3f,%.3f is actually z=%.3f", at(0), at(1), at(2), height),
                      true);
  return common::Ok();
}

common::Status DeltaCalibrate::CmdDeltaAnalyze(gcode::GCodeCommand& gcmd) {
  if (const auto manual = TRY(gcmd.GetFloatOptional("MANUAL_HEIGHT"))) return AddManualHeight(*manual);
  const std::pair<const char*, std::size_t> entries[] = {
      {"CENTER_DISTS", 6}, {"CENTER_PILLAR_WIDTHS", 3}, {"OUTER_DISTS", 6}, {"OUTER_PILLAR_WIDTHS", 6}, {"SCALE", 1}};
  for (const auto& [name, count] : entries) {
    const auto text = gcmd.GetOptional(name);
    if (!text) continue;
    std::vector<double> values;
    std::string_view rest = *text;
    for (;;) {
      const auto comma = rest.find(',');
      const auto v = gcode::ParseFloatText(gcode::TrimSpace(rest.substr(0, comma)));
      if (!v) return common::Fail(errors::NewCommandError("Unable to parse parameter '%s'", name));
      values.push_back(*v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (values.size() != count) {
      return common::Fail(errors::NewCommandError("Parameter '%s' must have %d values", name, count));
    }
    delta_analyze_entry_[name] = values;
    logging::Infof("DELTA_ANALYZE %s = %v", name, values);
  }
  const auto action = gcmd.GetOptional("CALIBRATE");
  if (!action) return common::Ok();
  if (*action != "extended") return common::Fail(errors::NewCommandError("Unknown calibrate action"));
  return DoExtendedCalibration();
}

common::Status DeltaCalibrate::DoExtendedCalibration() {
  std::vector<DistanceMeasurement> distances = last_distances_;
  if (delta_analyze_entry_.size() > 1) {
    if (delta_analyze_entry_.size() < 5) return common::Fail(errors::NewCommandError("Not all measurements provided"));
    auto cal = TRY(LookupCalibration());
    distances = TRY(MeasurementsToDistances(*cal));
  }
  if (last_probe_positions_.empty()) {
    return common::Fail(errors::NewCommandError("Must run basic calibration with DELTA_CALIBRATE first"));
  }
  return CalculateParams(last_probe_positions_, distances);
}

common::Result<std::vector<DistanceMeasurement>> DeltaCalibrate::MeasurementsToDistances(kinematics::DeltaCalibration& cal) {
  auto entry = [&](const char* name, std::size_t count) -> const std::vector<double>* {
    auto it = delta_analyze_entry_.find(name);
    return it != delta_analyze_entry_.end() && it->second.size() >= count ? &it->second : nullptr;
  };
  const auto* scale = entry("SCALE", 1);
  if (scale == nullptr) return common::Fail(errors::NewCommandError("SCALE measurement is missing"));
  const auto* cpw = entry("CENTER_PILLAR_WIDTHS", 3);
  if (cpw == nullptr) return common::Fail(errors::NewCommandError("CENTER_PILLAR_WIDTHS measurement is invalid"));
  const auto* center = entry("CENTER_DISTS", 6);
  if (center == nullptr) return common::Fail(errors::NewCommandError("CENTER_DISTS measurement is invalid"));
  const auto* outer = entry("OUTER_DISTS", 6);
  if (outer == nullptr) return common::Fail(errors::NewCommandError("OUTER_DISTS measurement is invalid"));
  const auto* opw = entry("OUTER_PILLAR_WIDTHS", 6);
  if (opw == nullptr) return common::Fail(errors::NewCommandError("OUTER_PILLAR_WIDTHS measurement is invalid"));
  const double s = (*scale)[0];
  const double widths[] = {(*cpw)[0], (*cpw)[2], (*cpw)[1], (*cpw)[0], (*cpw)[2], (*cpw)[1]};
  double ux[6], uy[6];
  for (int i = 0; i < 6; ++i) {
    ux[i] = std::cos(kMeasureAngles[i] * M_PI / 180);
    uy[i] = std::sin(kMeasureAngles[i] * M_PI / 180);
  }
  std::vector<DistanceMeasurement> out;
  for (int i = 0; i < 6; ++i) {
    out.push_back({(*center)[i] - widths[i],
                   cal.CalcStablePosition({ux[i] * kRidgeRadius * s, uy[i] * kRidgeRadius * s, 0}),
                   cal.CalcStablePosition({ux[i] * kOuterRidgeRadius * s, uy[i] * kOuterRidgeRadius * s, 0})});
  }
  for (int i = 0; i < 6; ++i) {
    const double sx = ux[i] * kOuterRadius * s, sy = uy[i] * kOuterRadius * s;
    const int j = (i + 2) % 6;
    out.push_back({(*outer)[i] - (*opw)[i],
                   cal.CalcStablePosition({sx + ux[j] * kRidgeRadius * s, sy + uy[j] * kRidgeRadius * s, 0}),
                   cal.CalcStablePosition({sx + ux[j] * kOuterRidgeRadius * s, sy + uy[j] * kOuterRidgeRadius * s, 0})});
  }
  return out;
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(DeltaCalibrate::New(config));
}

void Register() { printer::RegisterModule("delta_calibrate", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::delta_calibrate
