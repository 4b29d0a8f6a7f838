/*
 * Turns parsed job records and service requests into G-code lines, sent at once or wrapped in
 * actions that send them when run. A job move passes through one chain: its axes are completed,
 * its duration is estimated, the tool offset is added while the tracker follows, the feed rate is
 * scaled and the result goes to the queue. The tracker holds job coordinates and the job's own
 * modes and feed rate. Helper moves such as GoTo and ZHop bypass it, which is what lets
 * SendTrackedModes and RestorePosition bring the printer back to the job's state. Nested waits
 * share one locked account.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"

namespace varnod::modules::gcode_handling {
namespace {

inline constexpr common::ErrorKind kActionsError{"actions"};

// The event-log source of the probe calibration.
constexpr std::uint8_t kCalibrationEventSource = 83;

// Feed rates above this are sent at it (mm/min).
constexpr double kMaxFeedrate = 30000;

SharedDouble NewShared(double v) { return std::make_shared<std::atomic<double>>(v); }

// The record's axes, completed from its raw parameters where the tokenizer left them
// unset (records built by other code than the tokenizer).
MotionParams CompleteMovementParams(const GCode& record) {
  // Works on a copy, so the caller's record stays as the tokenizer left it. A flag that is already
  // set wins over the raw text.
  MotionParams m = record.Motion;
  const std::pair<bool, char> axes[] = {{m.HasX, 'X'}, {m.HasY, 'Y'}, {m.HasZ, 'Z'}, {m.HasE, 'E'}, {m.HasF, 'F'}};
  for (const auto& [has, letter] : axes) {
    if (has) continue;
    const std::string* text = record.Param(std::string_view(&letter, 1));
    if (text == nullptr) continue;
    auto value = ParseFiniteFloat(*text);
    if (!value) {
      // An axis that does not parse is logged and stays unset. PlayMovement then sends the move
      // without it, while PlayArc still passes its raw text on.
      SERVER_LOGF("[G0/G1] Failed to parse coord %s: %s\n", std::string(1, letter), value.error());
      continue;
    }
    m.Set(letter, *value);
  }
  return m;
}

// A duration in seconds as whole nanoseconds; one that does not fit is the longest.
std::chrono::nanoseconds SecondsToNanos(double seconds) {
  const double ns = seconds * 1e9;
  // The negated comparison also catches NaN. The bound lies just under the largest 64-bit integer,
  // so the cast below stays defined: 1e10 seconds would be 1e19 ns and becomes the maximum
  // instead.
  if (!(ns < 9.2e18)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::string ModeLine(bool relative, const char* relative_line, const char* absolute_line) {
  return relative ? relative_line : absolute_line;
}

}  // namespace

std::uint64_t ActionsLib::NextGeneration() {
  // One counter serves the whole process and the first library gets 1. Relaxed order is enough
  // because the numbers only have to differ; they publish no other data.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

common::Status JoinErrors(std::initializer_list<common::Status> results) {
  // Walks all results in order and keeps the first error whole, because it becomes the cause. With
  // success, A and B as input the text is "A", a line break, then "B".
  std::optional<common::Error> first;
  std::string text;
  for (const common::Status& r : results) {
    if (r) continue;
    if (!first) {
      first = r.error();
    } else {
      text += "\n";
    }
    text += r.error().Message();
  }
  if (!first) return common::Ok();
  // A lone failure is returned as it is, so its own kind reaches the caller instead of
  // kActionsError.
  if (text == first->Message()) return common::Fail(*first);
  return common::Fail(common::Error::Make(kActionsError, std::move(text), *first, nullptr, "", {}));
}

std::string HeaterShortName(std::string_view section) {
  const std::size_t blank = section.rfind(' ');
  if (blank == std::string_view::npos) return std::string(section);
  return std::string(section.substr(blank + 1));
}

// ---- construction -------------------------------------------------------------------

std::unique_ptr<ActionsLib> NewActionsLibWith(const hwdata::Printer& printer,
                                              std::shared_ptr<services::IGCodePlayerControls> controls,
                                              ActionsLibServices services) {
  auto lib = std::make_unique<ActionsLib>();
  SetUpActionsLib(*lib, printer, std::move(controls), std::move(services));
  return lib;
}

void SetUpActionsLib(ActionsLib& lib, const hwdata::Printer& printer,
                     std::shared_ptr<services::IGCodePlayerControls> controls, ActionsLibServices services) {
  // A missing store or a failed read both count as "not inverted".
  if (services.Storage != nullptr) {
    auto inverted = services.Storage->GetToolhead0InvertedState();
    lib.AppliedToolInversion = inverted && *inverted;
  }
  lib.GCodeQueue = std::move(services.GCodeQueue);
  lib.HWInteractionAPI = std::move(services.HWInteractionAPI);
  lib.TableHeatManager = std::move(services.TableHeatManager);
  lib.HeaterSensorWD = std::move(services.HeaterSensorWD);
  lib.PIDCalibrator = std::move(services.PIDCalibrator);
  lib.CalibrationEvents = std::move(services.CalibrationEvents);
  lib.FcHelpers = std::move(services.FcHelpers);
  if (!lib.FcHelpers) {
    lib.FcHelpers = [](const hwdata::Printer& p, std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue) {
      // The queue stays the library's: closing the helper leaves it owned.
      return filament_control_helper::CreateFcHelperWithGCodeQueue(p, std::move(queue), false);
    };
  }
  lib.GCodePlayerControls = std::move(controls);
  lib.Printer = printer;
  lib.Storage = services.Storage;
  // A null clock keeps the system clock the library was constructed with, so Clock can be used
  // without a check.
  if (services.Clock != nullptr) lib.Clock = services.Clock;
  lib.MoveFeedrateOverride = NewShared(0);
  // FilamentUsed is not created here. It stays null, and feeding is not counted, until the owner
  // assigns it.
  lib.SpeedFactor = NewShared(1);
}

std::unique_ptr<ActionsLib> NewActionsLib(const hwdata::Printer& printer,
                                          std::shared_ptr<services::IGCodePlayerControls> controls) {
  ActionsLibServices s;
  s.GCodeQueue = std::make_shared<zelto_gcode_queue::ZeltoGcodeQueueApi>();
  s.HWInteractionAPI = std::make_shared<services::HttpHwInteractionApiClient>(
      modframe::ResolveModule(services::kHwInteractionModule));
  s.TableHeatManager = std::make_shared<services::HttpTableHeatManagerApiClient>(
      modframe::ResolveModule(services::kTableHeatManagerModule));
  s.HeaterSensorWD = std::make_shared<services::HttpHeaterSensorWatchDogClient>(
      modframe::ResolveModule(services::kHeaterSensorWatchdogModule));
  s.PIDCalibrator = std::make_shared<services::HttpPIDCalibratorApiClient>();
  s.CalibrationEvents = std::make_shared<services::NamedEventLogClient>(kCalibrationEventSource);
  // The store is borrowed by plain pointer: the library uses it but does not own it.
  s.Storage = &storage::SharedStorage();
  return NewActionsLibWith(printer, std::move(controls), std::move(s));
}

// ---- sending ------------------------------------------------------------------------

common::Status ActionsLib::Send(std::string_view line) {
  // A library without a queue reports an error here, whereas SendUnchecked drops the line
  // silently.
  if (!GCodeQueue) return common::Fail(kActionsError, "the action library has no G-code queue");
  return GCodeQueue->SendLine(line);
}

common::Result<common::Json> ActionsLib::SendPayload(const common::Json& request) {
  if (!GCodeQueue) return common::Fail(kActionsError, "the action library has no G-code queue");
  return GCodeQueue->SendPayload(request);
}

GCodeAction ActionsLib::SendAction(std::string line) {
  // The text is fixed when the action is made and sent each time it runs. The action holds a bare
  // pointer to the library, so it must not outlive it.
  return [this, line = std::move(line)] { return Send(line); };
}

void ActionsLib::SendUnchecked(std::string_view line) {
  if (!GCodeQueue) return;
  // The cast result is kept with the address of the queue it was made for, so the dynamic_cast
  // runs again only after GCodeQueue has been replaced and not for every line.
  if (GCodeQueue.get() != uncheckedQueueFor_) {
    uncheckedQueueFor_ = GCodeQueue.get();
    uncheckedQueue_ = dynamic_cast<services::UncheckedLineQueue*>(GCodeQueue.get());
  }
  if (uncheckedQueue_ != nullptr) return uncheckedQueue_->SendUncheckedLine(line);
  (void)GCodeQueue->SendLine(line);
}

GCodeAction ActionsLib::SendIgnoringAction(std::string line) {
  return [this, line = std::move(line)] {
    SendUnchecked(line);
    return common::Ok();
  };
}

zelto_gcode_queue::MovementQueue* ActionsLib::MovementQueueOf() {
  // With no queue both pointers are null and the null result stands, so SendMovement falls through
  // to Send, which reports the missing queue.
  if (GCodeQueue.get() != movementQueueFor_) {
    movementQueueFor_ = GCodeQueue.get();
    movementQueue_ = dynamic_cast<zelto_gcode_queue::MovementQueue*>(GCodeQueue.get());
  }
  return movementQueue_;
}

// ---- movement -----------------------------------------------------------------------

geometry::Point3D ActionsLib::CurrentToolOffset() {
  // Without a settings store the current tool is unknown, and moves go out with a default offset.
  if (Storage == nullptr) return {};
  return toolOffsets_.Get(*Storage, Printer);
}

common::Status ActionsLib::PlayMovement(const GCode& record, std::string_view command) {
  const MotionParams motion = CompleteMovementParams(record);

  // The estimate comes from the job's own coordinates, before anything is tracked.
  const gcode_handling::PositionTracker& t = PositionTracker;
  // Gives the job coordinate where an axis ends. An axis the record does not name ends where it
  // starts, so it adds nothing to the distance.
  auto end = [&](bool has, char axis, double value) {
    const double start = t.GetAxisPosition(axis);
    if (!has) return start;
    return t.IsRelative(axis) ? start + value : value;
  };
  const double dx = end(motion.HasX, 'X', motion.X) - t.GetAxisPosition('X');
  const double dy = end(motion.HasY, 'Y', motion.Y) - t.GetAxisPosition('Y');
  const double dz = end(motion.HasZ, 'Z', motion.Z) - t.GetAxisPosition('Z');
  double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  // A move without travel, such as a retraction, is timed by its extruder length instead.
  if (distance == 0) distance = std::fabs(end(motion.HasE, 'E', motion.E) - t.GetAxisPosition('E'));
  const double feed = motion.HasF ? motion.F : t.GetAxisPosition('F');
  // From X0 Y0, an absolute "G1 X30 Y40 F1200" covers 50 mm: 50 * 60 / 1200 = 2.5 s. An unknown
  // feed rate gives zero rather than a division by zero. The speed factor is not part of this
  // estimate.
  const std::chrono::nanoseconds duration =
      distance > 0 && feed > 0 ? SecondsToNanos(distance * 60 / feed) : std::chrono::nanoseconds{0};

  GCode prepared{std::string(command), std::nullopt, motion};
  // Must follow the estimate: it advances the tracker to the end of the move, after which every
  // distance above would come out as zero for absolute axes.
  MotionParams out = ApplyOffsetAndTrack(prepared);
  ScaleFeedrate(out);
  return SendMovement(command, out, duration);
}

void ActionsLib::ScaleFeedrate(MotionParams& out) {
  // Loaded once, because another task may store a new factor in the middle of a move; all
  // decisions below then use the same value.
  const double factor = SpeedFactor ? SpeedFactor->load() : 1;
  // The tracker keeps the job's unscaled feed rate, so the factor never compounds: with F1200
  // tracked and a factor of 1.2, each move is sent at 1440, not 1440 and then 1728.
  const double base = out.HasF ? out.F : PositionTracker.GetAxisPosition('F');
  // Before the job has given any feed rate there is nothing to scale, and the move is left without
  // one.
  if (base > 0) {
    const double scaled = base * factor;
    if (scaled > kMaxFeedrate || factor != 1 || isSpeedScaled) {
      // While a factor applies every move carries its scaled feed rate; the first move
      // after it carries the job's own feed rate again.
      isSpeedScaled = factor != 1;
      out.HasF = true;
      out.F = scaled > kMaxFeedrate ? kMaxFeedrate : scaled;
    }
  }
}

common::Status ActionsLib::PlayArc(const GCode& record) {
  const MotionParams motion = CompleteMovementParams(record);
  MotionParams out = ApplyOffsetAndTrack(GCode{record.Command, std::nullopt, motion});
  ScaleFeedrate(out);
  std::string line = BuildMoveLine(record.Command, out);
  // The rest as written: the centre (I, J, K) or radius (R), and an axis whose number
  // did not read, which the motion host refuses as it would have.
  if (record.Params) {
    const std::pair<char, bool> taken[] = {
        {'X', motion.HasX}, {'Y', motion.HasY}, {'Z', motion.HasZ}, {'E', motion.HasE}, {'F', motion.HasF}};
    for (const auto& [key, value] : *record.Params) {
      // The length test comes first, so key[0] is read only for one-letter keys.
      const bool sent = key.size() == 1 && std::any_of(std::begin(taken), std::end(taken), [&](const auto& t) {
                          return t.first == key[0] && t.second;
                        });
      if (sent) continue;
      line += ' ';
      line += key;
      line += value;
    }
  }
  return Send(line);
}

MotionParams ActionsLib::ApplyOffsetAndTrack(const GCode& record) {
  // Read once, so that X, Y and Z of one move use the same tool's offset.
  const geometry::Point3D offset = CurrentToolOffset();
  const MotionParams& in = record.Motion;
  MotionParams out;
  auto position = [&](bool has, char axis, double value, double axis_offset) {
    if (!has) return;
    // The tracker gets the value without the offset. With an X offset of 20, an absolute X100 is
    // tracked as 100 and sent as 120, while a relative X5 is sent as 5 because the head already
    // stands with the offset.
    PositionTracker.TrackAxisMove(axis, value);
    out.Set(axis, PositionTracker.IsRelative(axis) ? value : value + axis_offset);
  };
  position(in.HasX, 'X', in.X, offset.X);
  position(in.HasY, 'Y', in.Y, offset.Y);
  position(in.HasZ, 'Z', in.Z, offset.Z);
  // The nozzle goes to the job's height: nothing the printer lifted stays.
  if (in.HasZ && !PositionTracker.IsRelative('Z')) HeldLift = 0;
  if (in.HasE) {
    // Has to run before the E axis is tracked, since the amount fed in absolute mode is the
    // difference from the old position: from E10 to E10.5 is 0.5 mm.
    TrackFilamentMove(PositionTracker.IsRelative('E') ? in.E : in.E - PositionTracker.GetAxisPosition('E'));
    PositionTracker.TrackAxisMove('E', in.E);
    out.Set('E', in.E);
  }
  if (in.HasF) {
    PositionTracker.TrackAxisMove('F', in.F);
    out.Set('F', in.F);
  }
  return out;
}

void ActionsLib::TrackFilamentMove(double delta) {
  // Filament pulled back is owed before new feeding counts. After a retraction of 0.8, feeding 0.5
  // leaves 0.3 owed and counts nothing; feeding 1.3 next clears the 0.3 and counts 1.0.
  if (delta < 0) {
    filamentRetractionMM += -delta;
    return;
  }
  if (delta <= filamentRetractionMM) {
    filamentRetractionMM -= delta;
    return;
  }
  const double fed = delta - filamentRetractionMM;
  filamentRetractionMM = 0;
  // The debt is cleared even when nobody counts, so an account attached later starts from a
  // correct retraction state.
  if (FilamentUsed) FilamentUsed->fetch_add(fed);
}

common::Status ActionsLib::SendMovement(std::string_view command, const MotionParams& motion,
                                        std::chrono::nanoseconds duration) {
  // Only a queue that takes moves gets the duration; the plain line has no place for it.
  if (zelto_gcode_queue::MovementQueue* moves = MovementQueueOf()) return moves->SendMovement(command, motion, duration);
  return Send(BuildMoveLine(command, motion));
}

// ---- lines built from records and maps -----------------------------------------------

GCodeAction ActionsLib::SendCommand(GCode record, bool with_equals) {
  return SendIgnoringAction(BuildParamLine(record, with_equals));
}

namespace {
std::string AxisLine(std::string_view command, const AxisValues& axes) {
  std::string line(command);
  // Entries are written in the order given, so {X 10, F 1200} after "G1" reads "G1 X10.000000
  // F1200.000000". An empty list leaves the bare command.
  for (const auto& [letter, value] : axes) line += common::Sprintf(" %s%f", std::string(1, letter), value);
  return line;
}
}  // namespace

GCodeAction ActionsLib::GoTo(AxisValues axes) { return SendIgnoringAction(AxisLine("G1", axes)); }
GCodeAction ActionsLib::TravelTo(AxisValues axes) { return SendIgnoringAction(AxisLine("G0", axes)); }

// ---- fixed actions ------------------------------------------------------------------

GCodeAction ActionsLib::AwaitMoveFinish() { return SendAction("DRAV_WAIT_MOVES"); }
GCodeAction ActionsLib::DisableMotors() { return SendAction("M84"); }

GCodeAction ActionsLib::DisableXY() {
  return [this] {
    // The two motors are handled independently: a refusal for X does not keep the line for Y from
    // going out.
    SendUnchecked("SET_STEPPER_ENABLE STEPPER=stepper_x ENABLE=0");
    SendUnchecked("SET_STEPPER_ENABLE STEPPER=stepper_y ENABLE=0");
    return common::Ok();
  };
}

GCodeAction ActionsLib::EnableXY() {
  return [this] {
    SendUnchecked("SET_STEPPER_ENABLE STEPPER=stepper_x");
    SendUnchecked("SET_STEPPER_ENABLE STEPPER=stepper_y");
    return common::Ok();
  };
}

namespace {
// The Z steppers' names: stepper_z, stepper_z1, stepper_z2 ...
std::string ZStepper(int i) { return i == 0 ? "stepper_z" : common::Sprintf("stepper_z%d", i); }
}  // namespace

GCodeAction ActionsLib::DisableZ() {
  return [this] {
    for (int i = 0; i < Printer.ZAxisSteppersAmount; ++i) {
      SendUnchecked("SET_STEPPER_ENABLE STEPPER=" + ZStepper(i) + " ENABLE=0");
    }
    return common::Ok();
  };
}

// Probing and homing follow it: a Z motor that stays disabled must stop them, not be
// driven blind, so the first refused line is the action's result.
GCodeAction ActionsLib::EnableZ() {
  return [this]() -> common::Status {
    for (int i = 0; i < Printer.ZAxisSteppersAmount; ++i) {
      // Stops at the first refusal; the Z motors enabled before it stay enabled.
      RETURN_IF_ERROR(Send("SET_STEPPER_ENABLE STEPPER=" + ZStepper(i)));
    }
    return common::Ok();
  };
}

GCodeAction ActionsLib::Dwell(double milliseconds) {
  // Whole milliseconds; the queue's sleep also sends the moves it holds back.
  const double whole = std::clamp(std::trunc(milliseconds), 0.0, 1e12);
  const std::chrono::milliseconds duration(static_cast<std::int64_t>(whole));
  return [this, duration] {
    if (GCodeQueue) GCodeQueue->Sleep(duration);
    return common::Ok();
  };
}

bool ActionsLib::MoveAbsolute(const std::function<void()>& moves) {
  // The tracker is not told of this "G90". It still holds the job's modes, which is how the call
  // after the moves can put them back, also when "G90" was refused.
  const bool taken = static_cast<bool>(Send("G90"));
  if (taken) moves();
  (void)SendTrackedModes();
  return taken;
}

// The standby point is absolute whatever mode the job is in.
GCodeAction ActionsLib::GoToStandby() {
  return [this] {
    (void)MoveAbsolute([this] {
      const geometry::Point3D& s = Printer.StandbyPosition;
      // The point is sent as it stands in the hardware model, with no tool offset and without
      // moving the tracker, so the tracked position is still the job's afterwards.
      SendUnchecked(common::Sprintf("G0 X%f Y%f Z%f F%f", s.X, s.Y, s.Z, Printer.ServicesFeedrate));
    });
    return common::Ok();
  };
}

GCodeAction ActionsLib::GoToStandbyXY() {
  return [this] {
    (void)MoveAbsolute([this] {
      const geometry::Point3D& s = Printer.StandbyPosition;
      SendUnchecked(common::Sprintf("G0 X%f Y%f F%f", s.X, s.Y, Printer.ServicesFeedrate));
    });
    return common::Ok();
  };
}

// These mode actions change the motion host only. The tracker keeps the job's modes, so
// RestoreMovementMode can undo them.
GCodeAction ActionsLib::RelativeXYZ() { return SendAction("G91"); }
GCodeAction ActionsLib::RelativeE() { return SendAction("M83"); }
GCodeAction ActionsLib::AbsoluteXYZ() { return SendAction("G90"); }
GCodeAction ActionsLib::AbsoluteE() { return SendAction("M82"); }

common::Status ActionsLib::SendTrackedModes() {
  // X stands for all three axes, since G90 and G91 switch them together; the extruder has its own
  // mode. If this line fails, the extruder's line is not sent.
  RETURN_IF_ERROR(Send(ModeLine(PositionTracker.IsRelative('X'), "G91", "G90")));
  return Send(ModeLine(PositionTracker.IsRelative('E'), "M83", "M82"));
}

GCodeAction ActionsLib::RestoreMovementMode() {
  return [this] { return SendTrackedModes(); };
}

namespace {
GCodeAction ResetEAction(ActionsLib* lib, std::string line, double value) {
  return [lib, line = std::move(line), value] {
    lib->SendUnchecked(line);
    // Without this the next absolute E would be measured from the old position: after "G92 E0", a
    // move to E0.5 has to count as 0.5 mm fed.
    lib->PositionTracker.SetAxisPosition('E', value);
    return common::Ok();
  };
}
}  // namespace

GCodeAction ActionsLib::ResetE() { return ResetEAction(this, "G92 E0", 0); }
GCodeAction ActionsLib::ResetETo(double value) { return ResetEAction(this, common::Sprintf("G92 E%f", value), value); }

GCodeAction ActionsLib::ResetZToMax() {
  // Only declares where the Z axis stands; nothing moves and the tracker keeps its own Z.
  return SendIgnoringAction(common::Sprintf("SET_KINEMATIC_POSITION Z=%f", Printer.PrintVolume.MaxZ));
}

GCodeAction ActionsLib::ZHop(double height, double speed) {
  return [this, height, speed] {
    SendUnchecked("G91");
    // A speed of 0 leaves F out, so the hop runs at the feed rate the motion host already has. A
    // negative height lowers the nozzle.
    SendUnchecked(speed == 0 ? common::Sprintf("G0 Z%f", height) : common::Sprintf("G0 Z%f F%f", height, speed));
    (void)SendTrackedModes();
    return common::Ok();
  };
}

GCodeAction ActionsLib::HeldZHop(double height, double speed) {
  return [this, height, speed] {
    // Judged before the move: a lift the motion host refuses leaves the nozzle where it
    // was, and a way back that took it down by it would end below the job's height.
    const bool fits = LiftFits(height);
    (void)ZHop(height, speed)();
    // Added up, so lifts made on top of each other are all counted, and a later hop with a
    // negative height takes its part back.
    if (fits) HeldLift += height;
    return common::Ok();
  };
}

bool ActionsLib::LiftFits(double height) {
  if (height <= 0) return true;
  // The motor stands where the lift begins: the job's Z with the offset and what is held.
  const double began = PositionTracker.GetAxisPosition('Z') + CurrentToolOffset().Z + HeldLift;
  // Example with a top of 200: from job Z 199, offset 0.5 and nothing held, a lift of 0.4 ends at
  // 199.9 and fits, one of 1 would end at 200.5 and does not. Ending exactly at the top fits.
  return began + height <= Printer.PrintVolume.MaxZ;
}

std::optional<double> ActionsLib::StandingLift(const LineLift& before, double height) {
  // A lift already told as unknown stays unknown. Otherwise a lift of 5 gives 5 when nothing was
  // told on this line, and 7 over a known lift of 2.
  if (before.told && !before.lift) return std::nullopt;
  if (!LiftFits(height)) return std::nullopt;
  return before.told ? *before.lift + height : height;
}

GCodeAction ActionsLib::LiftAway(double height, double speed) {
  return [this, height, speed] {
    // Copied first, because the RecordLift call that follows overwrites LiftOnLine.
    const LineLift before = LiftOnLine;
    // Computed before the hop: LiftFits adds HeldLift to the starting height, and once HeldZHop
    // has raised HeldLift the same lift would be counted twice.
    const std::optional<double> standing = StandingLift(before, height);
    (void)RecordLift(std::nullopt)();
    (void)HeldZHop(height, speed)();
    (void)AwaitMoveFinish()();
    // Comes after the wait for the moves, so that the recorder hears the height only when the
    // nozzle has reached it.
    return RecordLift(standing)();
  };
}

GCodeAction ActionsLib::RecordLift(std::optional<double> lift) {
  return [this, lift] {
    LiftOnLine = {true, lift};
    if (LiftRecorder) LiftRecorder(lift);
    return common::Ok();
  };
}

GCodeAction ActionsLib::SetPosTrackerFromMechanic() {
  return [this]() -> common::Status {
    if (!HWInteractionAPI) return common::Fail(kActionsError, "the action library has no motion-host state client");
    // A failed query ends the action here with its error, before any axis of the tracker is
    // changed.
    const geometry::Point3D machine = TRY(HWInteractionAPI->GetThPosition());
    // The motion host reports machine coordinates, which hold the tool's offset; the
    // tracker keeps the job's.
    const geometry::Point3D offset = CurrentToolOffset();
    // The reverse of what ApplyOffsetAndTrack adds: machine X120 with an offset of 20 is job X100.
    // E and F keep their tracked values.
    PositionTracker.SetAxisPosition('X', machine.X - offset.X);
    PositionTracker.SetAxisPosition('Y', machine.Y - offset.Y);
    PositionTracker.SetAxisPosition('Z', machine.Z - offset.Z);
    return common::Ok();
  };
}

GCodeAction ActionsLib::SetExplanation(std::string text) {
  return [this, text = std::move(text)] {
    if (GCodePlayerControls) GCodePlayerControls->SetStateText(text);
    return common::Ok();
  };
}

GCodeAction ActionsLib::SetBusy(bool busy) {
  return [this, busy] {
    if (GCodePlayerControls) GCodePlayerControls->SetBusy(busy);
    return common::Ok();
  };
}

GCodeAction ActionsLib::ClearState() {
  return [this] {
    if (GCodePlayerControls) GCodePlayerControls->ClearState();
    return common::Ok();
  };
}

// ---- saved positions ----------------------------------------------------------------

GCodeAction ActionsLib::SavePosition() {
  return [this] {
    const gcode_handling::PositionTracker& t = PositionTracker;
    // The feed rate is saved with the position and E is not. HeldLift goes along, so the way back
    // ends at the height the nozzle really had.
    savedPositions.push_back({{t.GetAxisPosition('X'), t.GetAxisPosition('Y'), t.GetAxisPosition('Z'),
                               t.GetAxisPosition('F')},
                              HeldLift});
    return common::Ok();
  };
}

GCodeAction ActionsLib::RestorePosition(bool xy, bool z, bool separate) {
  return [this, xy, z, separate] {
    // Nothing saved means nothing to go back to: no line is sent and the action succeeds.
    if (savedPositions.empty()) return common::Ok();
    // Copied before the pop removes the entry. The entry is used up even if the motion host then
    // refuses the way back.
    const auto [p, lift] = savedPositions.back();
    savedPositions.pop_back();
    // The saved values are job coordinates: the offset of the tool current now is added,
    // and the nozzle goes back to the lift it held there (an open travel hop). The way
    // back is absolute whatever mode the job is in.
    const geometry::Point3D o = CurrentToolOffset();
    const double feed = Printer.ServicesFeedrate;
    // A lift told to the recorder on this line ends here: the nozzle is on its way.
    if (z && LiftOnLine.lift) (void)RecordLift(std::nullopt)();
    // This way sends two moves, XY at the present height and Z after it, so the nozzle comes down
    // only over its target. With Z 10 saved, an offset of 0.2 and a lift of 0.4 it ends at 10.6.
    if (separate) {
      // Where the motion host does not take the absolute mode the head stays rather
      // than going off by the job's position.
      if (Send("G90")) {
        (void)GoTo({{'X', p.X + o.X}, {'Y', p.Y + o.Y}, {'F', feed}})();
        (void)GoTo({{'Z', p.Z + o.Z + lift}, {'F', feed}})();
        // Set only where the moves went out; after a refused "G90" the nozzle still stands at its
        // former lift.
        HeldLift = lift;
      }
      (void)GoTo({{'F', p.F}})();
      (void)SendTrackedModes();
      return common::Ok();
    }
    // A single move with just the requested axes. No mode line is sent on this path, so its
    // absolute values rely on the motion host being in absolute mode already.
    AxisValues target;
    if (xy) target.insert(target.end(), {{'X', p.X + o.X}, {'Y', p.Y + o.Y}});
    if (z) target.push_back({'Z', p.Z + o.Z + lift});
    target.push_back({'F', feed});
    (void)GoTo(std::move(target))();
    (void)GoTo({{'F', p.F}})();
    // A return in XY alone leaves the height as it is, so the held lift must stay as well.
    if (z) HeldLift = lift;
    return common::Ok();
  };
}

GCodeAction ActionsLib::RestorePositionXYZ() { return RestorePosition(true, true, false); }
GCodeAction ActionsLib::RestorePositionXY() { return RestorePosition(true, false, false); }
GCodeAction ActionsLib::RestorePositionZ() { return RestorePosition(false, true, false); }
GCodeAction ActionsLib::RestorePositionXYnZ() { return RestorePosition(true, true, true); }

GCodeAction ActionsLib::PopNDelPosition() {
  return [this] {
    // Drops the saved position without moving; SavePosition entries have to be taken off by this
    // or by one of the restores.
    if (!savedPositions.empty()) savedPositions.pop_back();
    return common::Ok();
  };
}

// ---- waiting time -------------------------------------------------------------------

void ActionsLib::StartTimePenalty() {
  std::lock_guard lock(timePenaltyMutex);
  // Only the outermost span starts the clock. Starts at 10 s and 12 s with stops at 15 s and 20 s
  // count 10 s once, not 13 s.
  if (timePenaltyDepth == 0) timePenaltyStartedAt = Clock->Now();
  ++timePenaltyDepth;
}

void ActionsLib::StopTimePenalty() {
  std::lock_guard lock(timePenaltyMutex);
  // A stop without a start is ignored, so the depth cannot go below zero and spoil the next span.
  if (timePenaltyDepth == 0) return;
  if (--timePenaltyDepth == 0) timePenalty += Clock->Now() - timePenaltyStartedAt;
}

void ActionsLib::StopAllTimePenalties() {
  std::lock_guard lock(timePenaltyMutex);
  if (timePenaltyDepth <= 0) return;
  // Ends the wait however deeply it is nested. Stops that arrive later for the inner spans find a
  // depth of zero and do nothing.
  timePenalty += Clock->Now() - timePenaltyStartedAt;
  timePenaltyDepth = 0;
}

common::Clock::Duration ActionsLib::GetTimePenalty() const {
  std::lock_guard lock(timePenaltyMutex);
  if (timePenaltyDepth < 1) return timePenalty;
  // A wait still open is included up to now, so a status reader sees the time grow during a long
  // heat-up and not jump at its end.
  return timePenalty + (Clock->Now() - timePenaltyStartedAt);
}

common::Clock::WallTime ActionsLib::TimeNowWithoutPenalty() const {
  // GetTimePenalty takes the mutex itself and the mutex is not recursive, so this must not be
  // called while holding it. The wall time comes from Clock; a Now override affects only
  // CurrentTime.
  return Clock->WallNow() - std::chrono::duration_cast<common::Clock::WallTime::duration>(GetTimePenalty());
}

common::Clock::WallTime ActionsLib::CurrentTime() const { return Now ? Now() : Clock->WallNow(); }

}  // namespace varnod::modules::gcode_handling
