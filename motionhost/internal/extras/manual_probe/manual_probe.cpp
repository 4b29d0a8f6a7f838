/*
 * Runs interactive nozzle probing as a set of temporary G-code commands and turns the result into
 * Z endstop settings. A starting command creates a session, which registers its commands and
 * returns; their handlers own the session until Finalize removes them and calls the starter's
 * callback. That callback gets the measured position, or nothing after an abort or a failure.
 * Meanwhile the session publishes its state through the ManualProbe object. The offset commands
 * need no session: they read the applied offset and stage new position_endstop values at once.
 */
#include "motionhost/internal/extras/manual_probe/manual_probe.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::manual_probe {

namespace {

// An index past the end reads as 0, so positions with fewer than three members can be used without
// a check.
double At(const std::vector<double>& v, std::size_t i) { return i < v.size() ? v[i] : 0.0; }

// Adapts the real tool head to the interface that sessions use. Only KinematicPosition does more
// than forward.
class ToolHeadView final : public ManualProbeToolHead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  std::vector<double> GetPosition() override { return th_->GetPosition(); }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) override {
    return th_->ManualMove(coord, speed);
  }
  std::vector<double> KinematicPosition() override {
    // The flush must come first: the steppers' commanded positions could otherwise lag behind
    // moves that are still queued.
    th_->FlushStepGeneration();
    auto kin = th_->GetKinematics();
    std::map<std::string, double> spos;
    // CalcPosition takes the positions by stepper name. The result reflects what the steppers can
    // reach, so its Z may differ slightly from the requested one.
    for (const auto& s : kin->GetSteppers()) spos[s->GetName()] = s->GetCommandedPosition();
    return kin->CalcPosition(spos);
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

// The returned pointer does not own the dispatcher, so it is valid only as long as the printer
// keeps the "gcode" object.
common::Result<gcode::GCodeDispatch*> LookupGcode(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  return gcode;
}

// Nothing tried beyond this on either side.
constexpr double kUnboundedZ = 9999999999999.9;

}  // namespace

// The X and Y offsets are added, but the Z offset is subtracted. A test position of (100, 50, 2.0)
// with offsets 10, -5 and 1.5 gives the bed point (110, 45, 0.5) and keeps the test position
// beside it.
ProbeResult CreateProbeResult(const std::vector<double>& test_pos, double x_offset, double y_offset,
                              double z_offset) {
  const double x = At(test_pos, 0), y = At(test_pos, 1), z = At(test_pos, 2);
  return ProbeResult(x + x_offset, y + y_offset, z - z_offset, x, y, z);
}

common::Result<std::optional<configfile::ConfigWrapper>> LookupZEndstopConfig(
    const configfile::ConfigWrapper& config) {
  if (config.HasSection("stepper_z")) return std::optional<configfile::ConfigWrapper>(config.GetSection("stepper_z"));
  for (const auto& section : config.GetPrefixSections("carriage ")) {
    const std::string& name = section.GetName();
    const auto last = name.find_last_of(' ');
    const std::string word = last == std::string::npos ? name : name.substr(last + 1);
    // The last word of the section name stands in for a missing axis option, so [carriage z]
    // matches by its name and [carriage left] matches only with "axis: z". The read does not mark
    // the option as used.
    auto axis = section.Get("axis", configfile::Default(word), configfile::NoteValid(false));
    if (!axis) return common::Fail(axis.error());
    if (axis->size() == 1 && axis->front() == 'z') return std::optional<configfile::ConfigWrapper>(section);
  }
  // Finding no section is not an error; the caller then leaves out the Z endstop commands.
  return std::optional<configfile::ConfigWrapper>();
}

common::Result<std::optional<double>> OptionalFloat(const configfile::ConfigWrapper& config,
                                                    const std::string& option) {
  // Testing for the option first separates absence, which gives an empty value, from a value that
  // GetFloat rejects, which is still an error.
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::optional<double>();
  const double v = TRY(config.GetFloat(option, configfile::NoteValid(false)));
  return std::optional<double>(v);
}

common::Result<double> HomingOriginZ(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("gcode_move"));
  auto* status = dynamic_cast<configfile::StatusProvider*>(obj.get());
  if (status == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode_move object has wrong type"));
  const value::Value st = status->GetStatus(0);
  const value::Value* found = st.Find("homing_origin");
  const value::Value origin = found != nullptr ? found->Plain() : value::Value();
  // Index 2 is Z, so an origin of (0, 0, 0.05, 0) gives 0.05. A missing key, a short list or a
  // member that is not a number ends in the command error below.
  if (origin.IsList() && origin.AsList().size() > 2 && origin.AsList()[2].IsNumber()) {
    return origin.AsList()[2].AsNumber();
  }
  return common::Fail(errors::NewCommandError("Internal error: homing_origin has wrong type"));
}

void SetConfigValue(configfile::Printer& printer, const std::string& section, const std::string& option,
                    const std::string& value) {
  auto obj = printer.LookupObjectDefault("configfile", nullptr);
  // The cast gives null both for a missing object and for one of another type, so either case
  // silently stages nothing.
  if (auto* config = dynamic_cast<configfile::PrinterConfig*>(obj.get())) config->Set(section, option, value);
}

common::Result<std::shared_ptr<ManualProbeToolHead>> AsManualProbeToolHead(const configfile::ObjectPtr& obj) {
  if (auto view = std::dynamic_pointer_cast<ManualProbeToolHead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    // The view shares ownership of the tool head and keeps no state of its own, so making a new
    // one for each call is harmless to callers.
    return std::shared_ptr<ManualProbeToolHead>(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// ---- The "manual_probe" object ----------------------------------------------------

common::Result<std::shared_ptr<ManualProbe>> ManualProbe::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<ManualProbe> mp(new ManualProbe());
  mp->printer_ = config.GetPrinter();
  mp->gcode_ = TRY(LookupGcode(*mp->printer_));
  // The command handlers capture this plain pointer, so the object has to outlive their
  // registration.
  ManualProbe* raw = mp.get();
  RETURN_IF_ERROR(mp->gcode_->RegisterCommand(
      "MANUAL_PROBE", [raw](gcode::GCodeCommand& g) { return raw->CmdManualProbe(g); },
      {gcode::Desc("Start manual probe helper script")}));
  auto zconfig = TRY(LookupZEndstopConfig(config));
  if (zconfig) {
    mp->z_position_endstop_ = TRY(OptionalFloat(*zconfig, "position_endstop"));
    mp->z_endstop_config_name_ = zconfig->GetName();
  }
  mp->a_position_endstop_ = TRY(OptionalFloat(config.GetSection("stepper_a"), "position_endstop"));
  mp->b_position_endstop_ = TRY(OptionalFloat(config.GetSection("stepper_b"), "position_endstop"));
  mp->c_position_endstop_ = TRY(OptionalFloat(config.GetSection("stepper_c"), "position_endstop"));
  // These commands exist only when the endstop has a configured position. Their handlers rely on
  // that and dereference z_position_endstop_ without a check.
  if (mp->z_position_endstop_) {
    RETURN_IF_ERROR(mp->gcode_->RegisterCommand(
        "Z_ENDSTOP_CALIBRATE", [raw](gcode::GCodeCommand& g) { return raw->CmdZEndstopCalibrate(g); },
        {gcode::Desc("Calibrate a Z endstop")}));
    RETURN_IF_ERROR(mp->gcode_->RegisterCommand(
        "Z_OFFSET_APPLY_ENDSTOP", [raw](gcode::GCodeCommand& g) { return raw->CmdZOffsetApplyEndstop(g); },
        {gcode::Desc("Adjust the z endstop_position")}));
  }
  auto kin = config.GetSection("printer").Get("kinematics");
  if (!kin) return common::Fail(kin.error());
  // Delta printers get the same command name with a handler that adjusts three endstops instead of
  // one.
  if (*kin == "delta") {
    RETURN_IF_ERROR(mp->gcode_->RegisterCommand(
        "Z_OFFSET_APPLY_ENDSTOP", [raw](gcode::GCodeCommand& g) { return raw->CmdZOffsetApplyDeltaEndstops(g); },
        {gcode::Desc("Adjust the z endstop_position")}));
  }
  mp->ResetStatus();
  return mp;
}

// Idle status has the same four keys as the status of a running session, with empty values for the
// heights, so readers need not handle missing keys.
void ManualProbe::ResetStatus() {
  status_ = value::Map{{"is_active", false},
                       {"z_position", value::Value()},
                       {"z_position_lower", value::Value()},
                       {"z_position_upper", value::Value()}};
}

common::Status ManualProbe::CmdManualProbe(gcode::GCodeCommand& gcmd) {
  gcode::GCodeDispatch* gcode = gcode_;
  // The returned pointer is dropped on purpose: the registered handlers keep the session alive,
  // and the result arrives later through the callback.
  auto session = NewManualProbeHelper(*printer_, gcmd, [gcode](const std::optional<ProbeResult>& r) {
    if (r) gcode->RespondInfo(common::Sprintf("Z position is %.3f", r->BedZ));
  });
  if (!session) return common::Fail(session.error());
  return common::Ok();
}

common::Status ManualProbe::CmdZEndstopCalibrate(gcode::GCodeCommand& gcmd) {
  auto session = NewManualProbeHelper(*printer_, gcmd, [this](const std::optional<ProbeResult>& r) {
    if (!r) return;
    // If the endstop is set to 1.200 and the nozzle touches the bed at Z 0.150, the new value is
    // 1.050. After an abort the callback has already returned and nothing is staged.
    const double z = *z_position_endstop_ - r->BedZ;
    gcode_->RespondInfo(common::Sprintf("%s: position_endstop: %.3f\n%s", z_endstop_config_name_, z, kSaveConfigNote));
    SetConfigValue(*printer_, z_endstop_config_name_, "position_endstop", common::Sprintf("%.3f", z));
  });
  if (!session) return common::Fail(session.error());
  return common::Ok();
}

common::Status ManualProbe::CmdZOffsetApplyEndstop(gcode::GCodeCommand&) {
  const double offset = TRY(HomingOriginZ(*printer_));
  if (offset == 0) {
    gcode_->RespondInfo("Nothing to do: Z Offset is 0");
    return common::Ok();
  }
  // An endstop of 0.500 with an applied offset of -0.050 becomes 0.550. The member keeps its
  // loaded value, so repeating the command before a restart starts from the same base and does not
  // add up.
  const double z = *z_position_endstop_ - offset;
  gcode_->RespondInfo(common::Sprintf("%s: position_endstop: %.3f\n%s", z_endstop_config_name_, z, kSaveConfigNote));
  SetConfigValue(*printer_, z_endstop_config_name_, "position_endstop", common::Sprintf("%.3f", z));
  return common::Ok();
}

common::Status ManualProbe::CmdZOffsetApplyDeltaEndstops(gcode::GCodeCommand&) {
  const double offset = TRY(HomingOriginZ(*printer_));
  if (offset == 0) {
    gcode_->RespondInfo("Nothing to do: Z Offset is 0");
    return common::Ok();
  }
  // The delta kinematics let stepper_b and stepper_c take stepper_a's value when they
  // have none, so that is the value they run with.
  const double a = a_position_endstop_.value_or(0.0);
  // One offset is taken from all three towers. With a at 300, b unset, c at 299.5 and an offset of
  // 0.1, the results are 299.9, 299.9 and 299.4.
  const double na = a - offset;
  const double nb = b_position_endstop_.value_or(a) - offset;
  const double nc = c_position_endstop_.value_or(a) - offset;
  gcode_->RespondInfo(common::Sprintf(
      "stepper_a: position_endstop: %.3f\nstepper_b: position_endstop: %.3f\nstepper_c: position_endstop: %.3f\n%s", na,
      nb, nc, kSaveConfigNote));
  // All three values are staged, so a tower that had inherited its value gets an explicit one.
  SetConfigValue(*printer_, "stepper_a", "position_endstop", common::Sprintf("%.3f", na));
  SetConfigValue(*printer_, "stepper_b", "position_endstop", common::Sprintf("%.3f", nb));
  SetConfigValue(*printer_, "stepper_c", "position_endstop", common::Sprintf("%.3f", nc));
  return common::Ok();
}

// ---- Sessions -------------------------------------------------------------------------

common::Status VerifyNoManualProbe(configfile::Printer& printer) {
  gcode::GCodeDispatch* gcode = TRY(LookupGcode(printer));
  // Registration fails when the name is taken, so a trial handler serves as the test for a running
  // session. It is removed right after, which frees the name for the session about to start.
  auto st = gcode->RegisterCommand("ACCEPT", [](gcode::GCodeCommand&) { return common::Ok(); });
  if (!st) return common::Fail(errors::NewCommandError("Already in a manual Z probe. Use ABORT to abort it."));
  (void)gcode->RegisterCommand("ACCEPT", nullptr);
  return common::Ok();
}

common::Result<std::shared_ptr<ManualProbeSession>> ManualProbeSession::New(configfile::Printer& printer,
                                                                            gcode::GCodeCommand& gcmd,
                                                                            FinalizeCallback finalize) {
  std::shared_ptr<ManualProbeSession> s(new ManualProbeSession());
  s->printer_ = &printer;
  s->finalize_ = std::move(finalize);
  s->gcode_ = TRY(LookupGcode(printer));
  auto thobj = TRY(printer.LookupObject("toolhead"));
  s->toolhead_ = TRY(AsManualProbeToolHead(thobj));
  auto mpobj = TRY(printer.LookupObject("manual_probe"));
  s->manual_probe_ = std::dynamic_pointer_cast<ManualProbe>(mpobj);
  if (!s->manual_probe_) {
    return common::Fail(errors::NewConfigError("Internal error: manual_probe object has wrong type"));
  }
  // The lookups and the speed are settled before the first command is registered, so an error in
  // them leaves no session commands behind.
  s->speed_ = TRY(gcmd.GetFloatDefault("SPEED", 5.0));
  RETURN_IF_ERROR(VerifyNoManualProbe(printer));
  // The handlers capture a shared pointer, which makes the dispatcher the session's owner once the
  // starting command has returned.
  std::shared_ptr<ManualProbeSession> self = s;
  auto accept = [self](gcode::GCodeCommand& g) { return self->CmdAccept(g); };
  RETURN_IF_ERROR(s->gcode_->RegisterCommand("ACCEPT", accept, {gcode::Desc("Accept the current Z position")}));
  RETURN_IF_ERROR(s->gcode_->RegisterCommand("NEXT", accept));
  RETURN_IF_ERROR(s->gcode_->RegisterCommand(
      "ABORT",
      [self](gcode::GCodeCommand&) {
        self->Finalize(false);
        return common::Ok();
      },
      {gcode::Desc("Abort manual Z probing tool")}));
  RETURN_IF_ERROR(s->gcode_->RegisterCommand(
      "TESTZ", [self](gcode::GCodeCommand& g) { return self->CmdTestZ(g); }, {gcode::Desc("Move to new Z height")}));
  s->gcode_->RespondInfo(
      "Starting manual Z probe. Use TESTZ to adjust position.\nFinish with ACCEPT or ABORT command.");
  // CmdAccept compares against this position, so it must be recorded before any TESTZ can move the
  // tool head.
  s->start_position_ = s->toolhead_->GetPosition();
  s->active_ = true;
  s->ReportZStatus(false, std::nullopt);
  return s;
}

std::vector<double> ManualProbeSession::GetKinematicsPos() {
  const std::vector<double> pos = toolhead_->GetPosition();
  // While the tool head has not moved, the cached result saves another flush and calculation. The
  // check for an empty cache covers the first call.
  if (pos == last_toolhead_pos_ && !last_kin_pos_.empty()) return last_kin_pos_;
  last_kin_pos_ = toolhead_->KinematicPosition();
  last_toolhead_pos_ = pos;
  return last_kin_pos_;
}

double ManualProbeSession::ZPosition() { return At(GetKinematicsPos(), 2); }

common::Status ManualProbeSession::CmdTestZ(gcode::GCodeCommand& gcmd) {
  const double z = ZPosition();
  // The current height is inserted in sorted order and only once, so its neighbours in the list
  // are the nearest tried heights below and above. The insertion invalidates the old iterator,
  // hence the assignment.
  auto it = std::lower_bound(past_positions_.begin(), past_positions_.end(), z);
  if (it == past_positions_.end() || *it != z) it = past_positions_.insert(it, z);
  const auto i = static_cast<std::size_t>(it - past_positions_.begin());
  auto got = gcmd.Get("Z");
  if (!got) return common::Fail(got.error());
  const std::string& req = *got;
  double target = 0;
  if (req == "+" || req == "++") {
    // "++" goes to the next tried height above and "+" halfway there, but neither rises more than
    // 0.2. From 0.10 with 0.20 tried above, "+" gives 0.15 and "++" gives 0.20. With nothing
    // above, the bound is so large that the 0.2 limit decides even after halving.
    double bound = i + 1 < past_positions_.size() ? past_positions_[i + 1] : kUnboundedZ;
    if (req == "+") bound = (bound + z) * 0.5;
    target = std::min(bound, z + 0.2);
  } else if (req == "-" || req == "--") {
    // The mirror case downwards: from 1.0 with nothing tried below, both forms go to 0.8.
    double bound = i > 0 ? past_positions_[i - 1] : -kUnboundedZ;
    if (req == "-") bound = (bound + z) * 0.5;
    target = std::max(bound, z - 0.2);
  } else {
    // A number is a distance from the current height, not an absolute Z: -0.1 at 1.0 gives 0.9.
    target = z + TRY(gcmd.GetFloat("Z"));
  }
  RETURN_IF_ERROR(MoveZ(target));
  // The warning is enabled only when a move was requested, so TESTZ Z=0 does not trigger it.
  ReportZStatus(target != z, z);
  return common::Ok();
}

common::Status ManualProbeSession::MoveZ(double target) {
  const double curz = At(toolhead_->GetPosition(), 2);
  // Unless the nozzle is already at least 0.5 above the target, it first rises to that height, so
  // the final move always goes down. From 1.0 to 0.8 it passes through 1.3; from 5.0 to 1.0 it
  // moves directly.
  if (curz < target + 0.5) {
    auto st = toolhead_->ManualMove({std::nullopt, std::nullopt, target + 0.5}, speed_);
    if (!st) {
      // A failed move ends the session, so the callback gets no result and the session commands
      // are gone before the error is returned.
      Finalize(false);
      return st;
    }
  }
  auto st = toolhead_->ManualMove({std::nullopt, std::nullopt, target}, speed_);
  if (!st) Finalize(false);
  return st;
}

void ManualProbeSession::ReportZStatus(bool warn, std::optional<double> prev_z) {
  const double z = ZPosition();
  // Exact comparison fits here, because an unchanged stepper position yields the same computed Z.
  if (warn && prev_z && z == *prev_z) gcode_->RespondInfo("WARNING: No change in position (reached stepper resolution)");
  auto it = std::lower_bound(past_positions_.begin(), past_positions_.end(), z);
  auto next = static_cast<std::ptrdiff_t>(it - past_positions_.begin());
  // The result is the nearest height strictly below and strictly above z. For heights 0.1, 0.2,
  // 0.3 and z 0.2, the search stops at index 1, prev is 0 and next is moved on to 2, giving 0.1
  // and 0.3. The indices are signed because prev is -1 when nothing lies below.
  const std::ptrdiff_t prev = next - 1;
  const auto size = static_cast<std::ptrdiff_t>(past_positions_.size());
  if (next < size && past_positions_[static_cast<std::size_t>(next)] == z) ++next;
  value::Value lower, upper;
  std::string lower_text = "??????", upper_text = "??????";
  if (prev >= 0) {
    lower = past_positions_[static_cast<std::size_t>(prev)];
    lower_text = common::Sprintf("%.3f", lower.AsDouble());
  }
  if (next < size) {
    upper = past_positions_[static_cast<std::size_t>(next)];
    upper_text = common::Sprintf("%.3f", upper.AsDouble());
  }
  manual_probe_->SetStatus(
      value::Map{{"is_active", true}, {"z_position", z}, {"z_position_lower", lower}, {"z_position_upper", upper}});
  gcode_->RespondInfo(common::Sprintf("Z position: %s --> %.3f <-- %s", lower_text, z, upper_text));
}

common::Status ManualProbeSession::CmdAccept(gcode::GCodeCommand&) {
  const std::vector<double> pos = toolhead_->GetPosition();
  const std::vector<double>& start = start_position_;
  // Acceptance needs unchanged X and Y and a Z below the start, so ACCEPT without a downward TESTZ
  // fails. That failure also ends the session instead of leaving it open for another try.
  if (pos.size() >= 3 && start.size() >= 3 && pos[0] == start[0] && pos[1] == start[1] && pos[2] < start[2]) {
    Finalize(true);
    return common::Ok();
  }
  gcode_->RespondInfo("Manual probe failed! Use TESTZ commands to position the\nnozzle prior to running ACCEPT.");
  Finalize(false);
  return common::Ok();
}

void ManualProbeSession::Finalize(bool success) {
  // This guard keeps the callback from running twice, and from running at all for a session that
  // never became active.
  if (!active_) return;
  // The command handlers hold the session; removing them must not end it here.
  std::shared_ptr<ManualProbeSession> keep = shared_from_this();
  active_ = false;
  manual_probe_->ResetStatus();
  // The commands are removed before the callback runs, so the callback finds ACCEPT free and could
  // start another session.
  for (const char* cmd : {"ACCEPT", "NEXT", "ABORT", "TESTZ"}) (void)gcode_->RegisterCommand(cmd, nullptr);
  if (success) {
    // The nozzle itself is the probe, so the offsets are 0 and the bed point equals the kinematic
    // test position.
    finalize_(CreateProbeResult(GetKinematicsPos(), 0, 0, 0));
  } else {
    finalize_(std::nullopt);
  }
}

// When this returns an error the callback is not called; the caller has to report the failure
// itself.
common::Result<std::shared_ptr<ManualProbeSession>> NewManualProbeHelper(configfile::Printer& printer,
                                                                         gcode::GCodeCommand& gcmd,
                                                                         FinalizeCallback finalize) {
  return ManualProbeSession::New(printer, gcmd, std::move(finalize));
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto mp = TRY(ManualProbe::New(config));
  return configfile::ObjectPtr(mp);
}

void Register() { printer::RegisterModule("manual_probe", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::manual_probe
