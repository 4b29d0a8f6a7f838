/*
 * Turns probed bed heights into screw adjustments. The configuration gives the screw positions and
 * the thread; the command stores its limit and direction, then starts probing through the helper,
 * which hands the heights to ProbeFinalize. That method picks a base screw, expresses each other
 * screw's height difference as turns, and keeps the outcome for the status. The screws, the probe
 * points and the results are matched by index, so all three must stay in the same order.
 */
#include "motionhost/internal/extras/screws_tilt_adjust/screws_tilt_adjust.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::screws_tilt_adjust {

namespace {

using configfile::Count;
using configfile::Default;

constexpr int kMaxScrews = 99;

// The thread names by code: even codes turn clockwise, odd ones counter-clockwise.
constexpr const char* kThreadNames[] = {"CW-M3", "CCW-M3", "CW-M4", "CCW-M4", "CW-M5", "CCW-M5", "CW-M6", "CCW-M6"};
// mm per turn, by code.
constexpr double kThreadPitch[] = {0.5, 0.5, 0.7, 0.7, 0.8, 0.8, 1.0, 1.0};

}  // namespace

// Numbering must run without a gap from 1, since reading stops at the first missing number: with
// screw1, screw2 and screw4 only two screws are found.
common::Result<std::vector<ConfiguredScrew>> ReadScrews(const configfile::ConfigWrapper& config) {
  std::vector<ConfiguredScrew> screws;
  for (int n = 1; n <= kMaxScrews; ++n) {
    const std::string option = common::Sprintf("screw%d", n);
    if (!config.GetFileConfig().HasOption(config.GetName(), option)) break;
    // Count(2) makes a list of any other length fail, so both elements exist when the default name
    // is built from them.
    const std::vector<double> xy = TRY(config.GetFloatList(option, Count(2)));
    const std::string name =
        TRY(config.Get(option + "_name", Default(common::Sprintf("screw at %.3f,%.3f", xy[0], xy[1]))));
    screws.push_back({n, {xy[0], xy[1]}, name});
  }
  return screws;
}

// Splits the size of a turn count like a clock face and drops the sign: 1.3333 gives 1 and 20.
// Rounding can reach a full 60, as with 1.999 (59.94 minutes), which is carried to give 2 and 0.
std::pair<int, int> TurnsAndMinutes(double turns) {
  const double a = std::fabs(turns);
  int whole = static_cast<int>(std::trunc(a));
  int minutes = static_cast<int>(std::round((a - whole) * 60));
  if (minutes == 60) {
    ++whole;
    minutes = 0;
  }
  return {whole, minutes};
}

common::Result<std::shared_ptr<ScrewsTiltAdjust>> ScrewsTiltAdjust::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<ScrewsTiltAdjust> s(new ScrewsTiltAdjust());
  s->screws_ = TRY(ReadScrews(config));
  if (s->screws_.size() < 3) {
    return common::Fail(errors::NewConfigError("screws_tilt_adjust: Must have at least three screws"));
  }
  configfile::ChoiceMap choices;
  for (const char* name : kThreadNames) choices[name] = name;
  const std::string thread = TRY(config.GetChoice("screw_thread", choices, Default("CW-M3")));
  // GetChoice accepts only names from this same table, so one code matches. The code later selects
  // the pitch, and its parity the turning direction.
  for (int code = 0; code < 8; ++code) {
    if (thread == kThreadNames[code]) s->thread_ = code;
  }
  std::vector<probe::ProbePoint> points;
  for (const Screw& screw : s->screws_) points.push_back(screw.coord);
  // The object owns the helper and the helper keeps this callback; a shared pointer in it would be
  // a cycle that is never freed.
  std::weak_ptr<ScrewsTiltAdjust> weak = s;
  s->probe_helper_ = TRY(probe::ProbePointsHelper::New(
      config,
      [weak](const std::vector<manual_probe::ProbeResult>& results) -> common::Result<std::string> {
        auto self = weak.lock();
        if (!self) return std::string();
        return self->ProbeFinalize(results);
      },
      points));
  RETURN_IF_ERROR(s->probe_helper_->MinimumPoints(3));
  s->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(config.GetPrinter()->LookupObject("gcode")));
  if (!s->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(s->gcode_->RegisterCommand(
      "SCREWS_TILT_CALCULATE",
      [weak](gcode::GCodeCommand& g) {
        auto self = weak.lock();
        return self ? self->CmdScrewsTiltCalculate(g) : common::Ok();
      },
      {gcode::Desc("Tool to help adjust bed leveling screws by calculating the number of turns to level it.")}));
  return s;
}

value::Value ScrewsTiltAdjust::GetStatus(double) {
  // Null until a run has measured. Set one by one: GCC 12 takes a default value moved
  // out of a conditional expression for uninitialized.
  value::Map status;
  status.Set("error", max_diff_error_);
  if (max_diff_) {
    status.Set("max_deviation", *max_diff_);
  } else {
    status.Set("max_deviation", value::Value());
  }
  status.Set("results", results_);
  return status;
}

common::Status ScrewsTiltAdjust::CmdScrewsTiltCalculate(gcode::GCodeCommand& gcmd) {
  max_diff_ = TRY(gcmd.GetFloatOptional("MAX_DEVIATION"));
  // Cleared first, so a run without DIRECTION does not inherit the one from the run before.
  direction_.reset();
  if (auto dir = gcmd.GetOptional("DIRECTION")) {
    const std::string upper = gcode::ToUpper(*dir);
    if (upper != "CW" && upper != "CCW") {
      return common::Fail(
          errors::NewCommandError("Error on '%s': DIRECTION must be either CW or CCW", gcmd.GetCommandline()));
    }
    direction_ = upper;
  }
  return probe_helper_->StartProbe(gcmd);
}

common::Result<std::string> ScrewsTiltAdjust::ProbeFinalize(const std::vector<manual_probe::ProbeResult>& results) {
  results_ = value::Map{};
  max_diff_error_ = false;
  const bool clockwise_thread = thread_ % 2 == 0;
  std::size_t base = 0;
  if (direction_ && !results.empty()) {
    // Turning the thread's own way raises a screw: the highest one is the base.
    const bool highest = (*direction_ == "CW") == clockwise_thread;
    for (std::size_t i = 1; i < results.size(); ++i) {
      if (highest ? results[i].BedZ > results[base].BedZ : results[i].BedZ < results[base].BedZ) base = i;
    }
  }
  gcode_->RespondInfo("01:20 means 1 full turn and 20 minutes, CW=clockwise, CCW=counter-clockwise", true);
  const double pitch = kThreadPitch[thread_];
  std::vector<double> deviations;
  for (std::size_t i = 0; i < screws_.size(); ++i) {
    const Screw& screw = screws_[i];
    // Also covers an empty result list: the first pass fails here, before any height is read.
    if (i >= results.size()) {
      return common::Fail(errors::NewCommandError("screws_tilt_adjust: missing probe result for %s", screw.name));
    }
    const double z = results[i].BedZ;
    const std::string key = common::Sprintf("screw%d", i + 1);
    if (i == base) {
      gcode_->RespondInfo(common::Sprintf("%s : x=%.1f, y=%.1f, z=%.5f", screw.name + " (base)", screw.coord.first,
                                          screw.coord.second, z),
                          true);
      results_.Set(key, value::Map{{"z", z}, {"sign", clockwise_thread ? "CW" : "CCW"}, {"adjust", "00:00"}, {"is_base", true}});
      continue;
    }
    // Positive when the screw lies below the base. With a pitch of 0.5, a base at 1.00 and a screw
    // at 0.75, d is 0.25, or half a turn, shown as 00:30.
    const double d = results[base].BedZ - z;
    deviations.push_back(std::fabs(d));
    // Differences under 0.001 mm count as level. Zero is taken as the raising direction, so such a
    // screw shows the thread's own way with 00:00.
    const double turns = std::fabs(d) < 0.001 ? 0 : d / pitch;
    const std::string sign = (turns >= 0) == clockwise_thread ? "CW" : "CCW";
    const auto [whole, minutes] = TurnsAndMinutes(turns);
    gcode_->RespondInfo(common::Sprintf("%s : x=%.1f, y=%.1f, z=%.5f : adjust %s %02d:%02d", screw.name,
                                        screw.coord.first, screw.coord.second, z, sign, whole, minutes),
                        true);
    results_.Set(key, value::Map{{"z", z},
                                 {"sign", sign},
                                 {"adjust", common::Sprintf("%02d:%02d", whole, minutes)},
                                 {"is_base", false}});
  }
  // Checked after the loop, so every screw is reported and stored in the status even when the
  // command then fails. A limit of 0 turns the check off, and a deviation equal to the limit
  // passes.
  if (max_diff_ && *max_diff_ != 0) {
    for (double d : deviations) {
      if (d > *max_diff_) {
        max_diff_error_ = true;
        return common::Fail(errors::NewCommandError(
            "bed level exceeds configured limits (%vmm)! Adjust screws and restart print.", *max_diff_));
      }
    }
  }
  return std::string();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return TRY(ScrewsTiltAdjust::New(config));
}

void Register() { printer::RegisterModule("screws_tilt_adjust", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::screws_tilt_adjust
