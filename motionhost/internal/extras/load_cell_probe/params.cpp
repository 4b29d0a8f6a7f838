/*
 * Reads a probe section's options into ParamHelper values and works out from them the figures a
 * probing command needs. A factory checks an option against its bounds and records the value; the
 * getters then take the command's own parameter if it has one and fall back to the record, which
 * they leave alone. LoadCellProbeConfigHelper combines three such values with the load cell's
 * sensor rate and calibration. The safety limit has to be read before the trigger force, because
 * it becomes that option's maximum. LOAD_CELL_UPDATE_TRIGGER_FORCE overwrites the recorded force,
 * so later commands start from the new one.
 */
#include "motionhost/internal/extras/load_cell_probe/params.h"

#include <cmath>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::load_cell_probe {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A bound that never fails stands in for an absent one, so every read passes all four.
configfile::Option MinOf(const std::optional<double>& v) { return configfile::Min(v.value_or(-kInf)); }
configfile::Option MaxOf(const std::optional<double>& v) { return configfile::Max(v.value_or(kInf)); }
configfile::Option AboveOf(const std::optional<double>& v) { return configfile::Above(v.value_or(-kInf)); }
configfile::Option BelowOf(const std::optional<double>& v) { return configfile::Below(v.value_or(kInf)); }

// The command's number, checked against each bound in turn as the dispatcher checks them.
common::Result<double> CommandFloat(const gcode::GCodeCommand& gcmd, const std::string& name, double def,
                                    const Bounds& b) {
  // This first read has no bounds: it reports text that is no number and supplies the default when
  // the parameter is missing. The default is returned below without any bound check, so a recorded
  // force of 5 g stays usable under a minimum of 10, while an explicit TRIGGER_FORCE=5 is refused.
  double v = TRY(gcmd.GetFloatOpts(name, def, true));
  if (!gcmd.GetCommandParameters().contains(name)) return v;
  if (b.min) v = TRY(gcmd.GetFloatOpts(name, def, true, {gcode::Min(*b.min)}));
  if (b.max) v = TRY(gcmd.GetFloatOpts(name, def, true, {gcode::Max(*b.max)}));
  if (b.above) v = TRY(gcmd.GetFloatOpts(name, def, true, {gcode::Above(*b.above)}));
  if (b.below) v = TRY(gcmd.GetFloatOpts(name, def, true, {gcode::Below(*b.below)}));
  return v;
}

}  // namespace

std::string PyFloat(double v) { return extras::bulk_sensor::FormatFloat(v); }

double SensorSamplesPerSecond(load_cell::Sensor& sensor) {
  if (auto* f = dynamic_cast<trigger_analog::FractionalRateSensor*>(&sensor)) return f->GetSamplesPerSecondFloat();
  return static_cast<double>(sensor.GetSamplesPerSecond());
}

common::Result<ParamHelper> ParamHelper::NewInt(const configfile::ConfigWrapper& config, const std::string& name,
                                                std::optional<int> def, std::optional<int> min,
                                                std::optional<int> max) {
  ParamHelper h(config, name);
  const auto lo = configfile::Min(min.value_or(std::numeric_limits<int>::min()));
  const auto hi = configfile::Max(max.value_or(std::numeric_limits<int>::max()));
  const int v = def ? TRY(config.GetInt(name, configfile::Default(*def), lo, hi)) : TRY(config.GetInt(name, lo, hi));
  // GetInt looks for exactly this variant alternative; stored as any other type the value would
  // read back as 0.
  h.value_ = static_cast<std::int64_t>(v);
  return h;
}

common::Result<ParamHelper> ParamHelper::NewFloat(const configfile::ConfigWrapper& config, const std::string& name,
                                                  std::optional<double> def, Bounds bounds) {
  ParamHelper h(config, name);
  h.bounds_ = bounds;
  const auto& b = bounds;
  h.value_ = def ? TRY(config.GetFloat(name, configfile::Default(*def), MinOf(b.min), MaxOf(b.max), AboveOf(b.above),
                                       BelowOf(b.below)))
                 : TRY(config.GetFloat(name, MinOf(b.min), MaxOf(b.max), AboveOf(b.above), BelowOf(b.below)));
  return h;
}

common::Result<ParamHelper> ParamHelper::NewOptionalFloat(const configfile::ConfigWrapper& config,
                                                          const std::string& name, Bounds bounds) {
  ParamHelper h(config, name);
  h.bounds_ = bounds;
  // Leaving early keeps value_ in its empty state, which GetOptionalFloat reports as no value
  // instead of 0.
  if (!config.GetFileConfig().HasOption(config.GetName(), name)) return h;
  const auto& b = bounds;
  h.value_ = TRY(config.GetFloat(name, MinOf(b.min), MaxOf(b.max), AboveOf(b.above), BelowOf(b.below)));
  return h;
}

common::Result<ParamHelper> ParamHelper::NewFloatList(const configfile::ConfigWrapper& config, const std::string& name,
                                                      std::vector<double> def, std::optional<double> above,
                                                      std::optional<double> below, std::optional<int> max_len) {
  ParamHelper h(config, name);
  // The bounds and length must be stored before the check below, since ValidateFloatList falls
  // back on them when it is passed no limits. A default list goes through the same check as a
  // configured one.
  h.bounds_.above = above;
  h.bounds_.below = below;
  h.max_len_ = max_len;
  auto list = TRY(config.GetFloatList(name, configfile::Default(value::Value(def))));
  RETURN_IF_ERROR(h.ValidateFloatList(nullptr, list, std::nullopt, std::nullopt));
  h.value_ = std::move(list);
  return h;
}

double ParamHelper::RecordedDouble() const {
  const double* d = std::get_if<double>(&value_);
  return d != nullptr ? *d : 0;
}

common::Result<std::int64_t> ParamHelper::GetInt(const gcode::GCodeCommand* gcmd) const {
  const std::int64_t* i = std::get_if<std::int64_t>(&value_);
  const std::int64_t def = i != nullptr ? *i : 0;
  if (gcmd == nullptr) return def;
  return gcmd->GetIntOpts(ParamName(), def, true);
}

common::Result<double> ParamHelper::GetFloat(const gcode::GCodeCommand* gcmd) const {
  if (gcmd == nullptr) return RecordedDouble();
  return CommandFloat(*gcmd, ParamName(), RecordedDouble(), bounds_);
}

common::Result<std::optional<double>> ParamHelper::GetOptionalFloat(const gcode::GCodeCommand* gcmd) const {
  // Presence is tested first because GetFloat would answer 0 for an option that was never set, and
  // that could not be told from a real 0.
  if (gcmd != nullptr && gcmd->GetCommandParameters().contains(ParamName())) {
    return std::optional<double>(TRY(GetFloat(gcmd)));
  }
  if (const double* d = std::get_if<double>(&value_)) return std::optional<double>(*d);
  return std::optional<double>();
}

// A missing parameter and an empty one differ: without the parameter the recorded list is
// returned, while NOTCH_FILTER_FREQUENCIES= gives an empty list, unchecked, and so switches a
// configured list off for one command.
common::Result<std::vector<double>> ParamHelper::GetFloatList(const gcode::GCodeCommand* gcmd,
                                                              std::optional<double> above,
                                                              std::optional<double> below) const {
  const auto* recorded = std::get_if<std::vector<double>>(&value_);
  std::optional<std::string> text;
  if (gcmd != nullptr) text = gcmd->GetOptional(ParamName());
  if (!text) return recorded != nullptr ? *recorded : std::vector<double>{};
  const std::string trimmed(gcode::TrimSpace(*text));
  std::vector<double> out;
  if (trimmed.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = trimmed.find(',', start);
    // With no further comma the length is npos and substr takes the rest. For 10, 20 the pieces
    // are 10 and 20 after trimming; 10,,20 yields an empty second piece and fails, quoting the
    // whole text rather than the piece.
    const std::string piece(gcode::TrimSpace(trimmed.substr(start, comma == std::string::npos ? comma : comma - start)));
    const auto v = gcode::ParseFloatText(piece);
    if (piece.empty() || !v) {
      return common::Fail(
          errors::NewCommandError("Error on '%s': unable to parse %s", gcmd->GetCommandline(), *text));
    }
    out.push_back(*v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  RETURN_IF_ERROR(ValidateFloatList(gcmd, out, above, below));
  return out;
}

// Never fails and applies no bounds: text that does not parse falls through to the recorded
// double, and a helper holding none, such as one from NewInt, gives nullopt.
std::optional<double> ParamHelper::LastValue(const gcode::GCodeCommand* gcmd) const {
  if (gcmd != nullptr) {
    if (auto text = gcmd->GetOptional(ParamName())) {
      if (auto v = gcode::ParseFloatText(gcode::TrimSpace(*text))) return *v;
    }
  }
  if (const double* d = std::get_if<double>(&value_)) return *d;
  return std::nullopt;
}

common::Status ParamHelper::ValidateFloatList(const gcode::GCodeCommand* gcmd, const std::vector<double>& values,
                                              std::optional<double> above, std::optional<double> below) const {
  const std::string desc = gcmd != nullptr
                               ? common::Sprintf("Error on '%s': %s", gcmd->GetCommandline(), ParamName())
                               : common::Sprintf("Option '%s' in section '%s'", name_, section_);
  auto fail = [&](const std::string& text) -> common::Status {
    if (gcmd != nullptr) return common::Fail(errors::NewCommandError("%s", text));
    return common::Fail(errors::NewConfigError("%s", text));
  };
  if (max_len_ && static_cast<int>(values.size()) > *max_len_) {
    return fail(common::Sprintf("%s has maximum length %s", desc, std::to_string(*max_len_)));
  }
  // Each limit is replaced on its own: a caller passing only above still gets the recorded below.
  // Both comparisons are strict, so with a below of 125 the value 125 is refused.
  const std::optional<double> lo = above ? above : bounds_.above;
  const std::optional<double> hi = below ? below : bounds_.below;
  for (double v : values) {
    if (lo && v <= *lo) return fail(common::Sprintf("%s must be above %s", desc, PyFloat(*lo)));
    if (hi && v >= *hi) return fail(common::Sprintf("%s must be below %s", desc, PyFloat(*hi)));
  }
  return common::Ok();
}

// ---- The probe's tare and trigger options ------------------------------------------------

common::Result<std::unique_ptr<LoadCellProbeConfigHelper>> LoadCellProbeConfigHelper::New(
    const configfile::ConfigWrapper& config, load_cell::LoadCell& load_cell) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  auto tare_time = TRY(ParamHelper::NewFloat(config, "tare_time", 1.0 / 15, Bounds{0.01, 1, {}, {}}));
  // The safety limit caps the trigger force: a probe never presses harder than it.
  auto limit = TRY(ParamHelper::NewFloat(config, "force_safety_limit", 2000, Bounds{100, 10000, {}, {}}));
  // Reading without a command returns the record and cannot fail, so the result is dereferenced
  // directly. The limit is at least 100, which leaves room for the default force of 75 whatever
  // the section sets.
  const double max_force = std::min(100000.0, *limit.GetFloat(nullptr));
  auto force = TRY(ParamHelper::NewFloat(config, "trigger_force", 75, Bounds{10, max_force, {}, {}}));
  std::unique_ptr<LoadCellProbeConfigHelper> h(
      new LoadCellProbeConfigHelper(load_cell, std::move(tare_time), std::move(force), std::move(limit)));
  auto gcode = TRY(printer->LookupObject("gcode"));
  auto* dispatch = dynamic_cast<gcode::GCodeDispatch*>(gcode.get());
  if (dispatch == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // as the object itself does not move, but the helper has to live for as long as the command can
  // be run.
  LoadCellProbeConfigHelper* self = h.get();
  RETURN_IF_ERROR(dispatch->RegisterMuxCommand(
      "LOAD_CELL_UPDATE_TRIGGER_FORCE", "LOAD_CELL", load_cell.GetName(),
      [self](gcode::GCodeCommand& g) { return self->CmdSetTriggerForce(g); }, ""));
  return h;
}

common::Result<std::int64_t> LoadCellProbeConfigHelper::GetTareSamples(const gcode::GCodeCommand* gcmd) const {
  const double t = TRY(tare_time_.GetFloat(gcmd));
  // Negating twice around floor rounds up: 0.05 s at 250 samples a second is 12.5, floor(-12.5) is
  // -13, and the tare takes 13.
  const double n = -std::floor(-t * SensorSamplesPerSecond(*sensor_));
  return std::max<std::int64_t>(2, static_cast<std::int64_t>(n));
}

common::Result<double> LoadCellProbeConfigHelper::GetTriggerForceGrams(const gcode::GCodeCommand* gcmd) const {
  return trigger_force_.GetFloat(gcmd);
}

double LoadCellProbeConfigHelper::GetSafetyLimitGrams(const gcode::GCodeCommand* gcmd) const {
  auto v = force_safety_limit_.GetFloat(gcmd);
  // An unreadable or out-of-range parameter gives 0 here rather than an error, as this getter has
  // no way to return one.
  return v ? *v : 0;
}

common::Result<double> LoadCellProbeConfigHelper::GetGramsPerCount() const {
  const auto cpg = load_cell_.GetCountsPerGram();
  if (!cpg) return common::Fail(errors::NewCommandError("Load Cell not calibrated"));
  // Written as a negated less-than so that NaN is refused along with the limit itself and anything
  // above it.
  if (!(*cpg < 536870912.0)) return common::Fail(common::Errorf("counts_per_gram value is too large to filter"));
  return 1.0 / *cpg;
}

common::Status LoadCellProbeConfigHelper::CmdSetTriggerForce(gcode::GCodeCommand& gcmd) {
  // From 1 g, below the option's own minimum of 10 g: the printer program's calibration
  // sets such light forces and does not read the answer, so a refusal would silently
  // keep the old force. The configured safety limit stays the top.
  const double limit = GetSafetyLimitGrams(nullptr);
  const double grams =
      TRY(gcmd.GetFloatOpts("G", 0, false, {gcode::Min(1), gcode::Max(std::min(100000.0, limit))}));
  // SetValue applies no bounds, which is how a force under 10 g gets in; the bounds still hold for
  // a TRIGGER_FORCE given later.
  trigger_force_.SetValue(grams);
  return common::Ok();
}

}  // namespace zelto::load_cell_probe
