/*
 * Connects G-code commands to the tool head and assembles the tool-head objects while the
 * configuration is loaded. AddPrinterObjects creates the tool head and registers it under
 * "toolhead", after which the command helper finds it by that name and binds its handlers to the
 * G-code dispatcher. At run time a handler checks its parameters first and then locks its
 * reference to the tool head. If the tool head no longer exists, the command succeeds without
 * doing anything.
 */
#include "motionhost/internal/toolhead/toolhead_objects.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::toolhead {
namespace {

// A limit option that is present must lie where the matching [printer] option may:
// a zero or negative speed or acceleration, a negative corner speed or a cruise ratio
// of 1 would give the planner undefined move times.
common::Result<std::optional<double>> OptionalLimit(const gcode::GCodeCommand& gcmd, const std::string& name,
                                                    std::initializer_list<gcode::ParamOption> bounds) {
  // Absence is kept distinct from a value of 0: an empty result tells the caller to leave that
  // limit as it is.
  if (!gcmd.GetOptional(name)) return std::optional<double>();
  const double v = TRY(gcmd.GetFloatOpts(name, 0, false, bounds));
  return std::optional<double>(v);
}

}  // namespace

// The "toolhead" and "gcode" objects must already be registered, otherwise the lookups here fail.
common::Status ToolHeadCommandHelper::New(configfile::Printer& printer) {
  auto th = printer.LookupAs<ToolHead>("toolhead");
  // A missing object returns the lookup's own error; the type error below is reached when the
  // object exists but is not a ToolHead.
  if (!th) {
    (void)TRY(printer.LookupObject("toolhead"));
    return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  }
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(printer.LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  auto helper = std::shared_ptr<ToolHeadCommandHelper>(new ToolHeadCommandHelper(printer, th));
  // The returned handler holds a shared pointer to the helper, which keeps it alive after this
  // function returns.
  auto bind = [helper](common::Status (ToolHeadCommandHelper::*fn)(gcode::GCodeCommand&)) {
    return [helper, fn](gcode::GCodeCommand& g) { return ((*helper).*fn)(g); };
  };
  RETURN_IF_ERROR(gcode->RegisterCommand("G4", bind(&ToolHeadCommandHelper::CmdG4)));
  RETURN_IF_ERROR(gcode->RegisterCommand("M400", bind(&ToolHeadCommandHelper::CmdM400)));
  RETURN_IF_ERROR(gcode->RegisterCommand("DRAV_WAIT_MOVES", bind(&ToolHeadCommandHelper::CmdWaitMovesFast)));
  RETURN_IF_ERROR(gcode->RegisterCommand("SET_VELOCITY_LIMIT", bind(&ToolHeadCommandHelper::CmdSetVelocityLimit),
                                         {gcode::Desc("Set printer velocity limits")}));
  RETURN_IF_ERROR(gcode->RegisterCommand("M204", bind(&ToolHeadCommandHelper::CmdM204)));
  return common::Ok();
}

common::Status ToolHeadCommandHelper::CmdG4(gcode::GCodeCommand& gcmd) {
  // P is in milliseconds and Dwell takes seconds, so P500 becomes 0.5. Without P the delay is 0,
  // yet Dwell still flushes the look-ahead queue.
  const double delay = TRY(gcmd.GetFloatDefault("P", 0.0, {gcode::Min(0.0)})) / 1000.0;
  auto th = toolhead_.lock();
  if (!th) return common::Ok();
  return th->Dwell(delay);
}

common::Status ToolHeadCommandHelper::CmdM400(gcode::GCodeCommand&) {
  if (auto th = toolhead_.lock()) th->WaitMoves();
  return common::Ok();
}

common::Status ToolHeadCommandHelper::CmdWaitMovesFast(gcode::GCodeCommand&) {
  if (auto th = toolhead_.lock()) th->WaitMovesFast();
  return common::Ok();
}

// All four values are parsed before one is applied, so an out-of-range parameter leaves the limits
// unchanged.
common::Status ToolHeadCommandHelper::CmdSetVelocityLimit(gcode::GCodeCommand& gcmd) {
  const auto max_velocity = TRY(OptionalLimit(gcmd, "VELOCITY", {gcode::Above(0.0)}));
  const auto max_accel = TRY(OptionalLimit(gcmd, "ACCEL", {gcode::Above(0.0)}));
  const auto square_corner_velocity = TRY(OptionalLimit(gcmd, "SQUARE_CORNER_VELOCITY", {gcode::Min(0.0)}));
  const auto min_cruise_ratio =
      TRY(OptionalLimit(gcmd, "MINIMUM_CRUISE_RATIO", {gcode::Min(0.0), gcode::Below(1.0)}));
  auto th = toolhead_.lock();
  if (!th) return common::Ok();
  const VelocityLimits l =
      TRY(th->SetMaxVelocities(max_velocity, max_accel, square_corner_velocity, min_cruise_ratio));
  const std::string msg = common::Sprintf(
      "max_velocity: %.6f\nmax_accel: %.6f\nminimum_cruise_ratio: %.6f\nsquare_corner_velocity: %.6f",
      l.max_velocity, l.max_accel, l.min_cruise_ratio, l.square_corner_velocity);
  // The cast gives null when the printer does not implement the rollover interface; the limits are
  // then logged directly.
  if (auto* rollover = dynamic_cast<configfile::RolloverInfoSetter*>(&printer_)) {
    rollover->SetRolloverInfo("toolhead", "toolhead: " + msg, true);
  } else {
    logging::Infof("toolhead: %s", msg);
  }
  // With no parameters the command acts as a query. The test is for presence, so
  // MINIMUM_CRUISE_RATIO=0 counts as a setting and gets no reply.
  if (!max_velocity && !max_accel && !square_corner_velocity && !min_cruise_ratio) gcmd.RespondInfo(msg, false);
  return common::Ok();
}

common::Status ToolHeadCommandHelper::CmdM204(gcode::GCodeCommand& gcmd) {
  double accel;
  // S takes precedence: when it is given, P and T are not even parsed.
  if (const auto s = TRY(OptionalLimit(gcmd, "S", {gcode::Above(0.0)}))) {
    accel = *s;
  } else {
    const auto p = TRY(OptionalLimit(gcmd, "P", {gcode::Above(0.0)}));
    const auto t = TRY(OptionalLimit(gcmd, "T", {gcode::Above(0.0)}));
    // An incomplete command is reported as a message but returns success, with the acceleration
    // limit unchanged.
    if (!p || !t) {
      gcmd.RespondInfo(common::Sprintf("Invalid M204 command \"%s\"", gcmd.GetCommandline()));
      return common::Ok();
    }
    // There is a single acceleration limit, so the lower value wins: P1500 T3000 sets 1500.
    accel = std::min(*p, *t);
  }
  auto th = toolhead_.lock();
  if (!th) return common::Ok();
  (void)TRY(th->SetMaxVelocities(std::nullopt, accel, std::nullopt, std::nullopt));
  return common::Ok();
}

common::Status AddPrinterObjects(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  auto th = TRY(ToolHead::New(config));
  RETURN_IF_ERROR(printer->AddObject("toolhead", th));
  RETURN_IF_ERROR(ToolHeadCommandHelper::New(*printer));
  // Calling an empty std::function would throw, so an unfilled start-up hook becomes a
  // configuration error instead.
  if (!AddExtruderObjects) return common::Fail(errors::NewConfigError("extruder module is not available"));
  RETURN_IF_ERROR(AddExtruderObjects(config));
  for (const char* name : kStandingObjects) (void)TRY(printer->LoadObject(config, name));
  return common::Ok();
}

}  // namespace zelto::toolhead
