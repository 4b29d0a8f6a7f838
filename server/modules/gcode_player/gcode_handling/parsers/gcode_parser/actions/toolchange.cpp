// The tool change of a jet-switch head: two nozzles fed by one shared extruder
// stepper, a switch pin that selects the nozzle and a power pin of the switch.
//
// A change selects the other nozzle by pin, binds the shared stepper to the new
// nozzle's extruder, lets the switch settle for 750 ms (the head may travel toward the
// job's next position meanwhile, so a short travel costs no time of its own),
// activates the new extruder and records the new current tool. When every tool's
// filament encoder is calibrated, the incoming tool's encoder tells how much filament
// the switch left short, and that length is extruded.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::gcode_handling {
namespace {

using namespace std::chrono_literals;

inline constexpr common::ErrorKind kToolChangeError{"tool change"};

constexpr auto kSettlingTime = 750ms;
constexpr double kMaxSwitchTravelFeedrate = 30000;  // mm/min
// The travel is planned to take half the settling time.
constexpr double kSwitchTravelSpeedFactor = 2;
constexpr double kCompensationFeedrate = 120;  // mm/min
constexpr int kLookAheadLines = 10;
constexpr int kReachTemperatureMargin = 5;

}  // namespace

double toolchangeFilamentDelta(double a, double b, double calibration) {
  const double d = (a - b) * calibration;
  if (!std::isfinite(d)) return 0;
  return std::max(0.0, d);
}

bool toolchangeEncodersCalibrated(const storage::Storage* storage, int count) {
  if (count == 0 || storage == nullptr) return false;
  for (int tool = 0; tool < count; ++tool) {
    const auto calibration = storage->GetEncoderCalibraton(tool);
    if (!calibration || !std::isfinite(*calibration) || *calibration == 0) return false;
  }
  return true;
}

GCodeAction ActionsLib::ToolChange(int next_tool, NextExtrudePosition advanced) {
  return [this, next_tool, advanced]() -> common::Status {
    if (Printer.Toolheads.empty()) return common::Ok();
    const hwdata::ToolheadPtr& head = Printer.Toolheads.front();
    const auto* jet = dynamic_cast<const hwdata::IJetSwitch*>(head.get());
    if (jet == nullptr) return common::Ok();
    if (next_tool < 0 || !head->GetTool(static_cast<unsigned>(next_tool))) {
      return common::Fail(common::Errorf(kToolChangeError, "there is no tool with id %d", next_tool));
    }

    const int current = Storage != nullptr ? static_cast<int>(Storage->GetCurrentTool()) : 0;
    const int tools = static_cast<int>(Printer.GetAllTools().size());
    double compensation = 0;
    if (current != next_tool && toolchangeEncodersCalibrated(Storage, tools) && !TimeCalculator) {
      RETURN_IF_ERROR(AwaitMoveFinish()());
      const std::unique_ptr<filament_control_helper::FcHelper> helper = FcHelpers(Printer, GCodeQueue);
      // Popping the outgoing tool only resets its counters for its next use.
      for (const int tool : {current, next_tool}) {
        auto data = helper->PopEncoderData(tool);
        if (!data) {
          helper->Close();
          return common::Fail(common::Errorf(kToolChangeError, "cannot pop filament data for tool %d: %w", tool,
                                             data.error()));
        }
        if (tool == next_tool) {
          const double calibration = Storage->GetEncoderCalibraton(next_tool).value_or(0);
          compensation = toolchangeFilamentDelta(data->EncoderTravel[0], data->EncoderTravel[1], calibration);
        }
      }
      helper->Close();
    }

    const double z_offset = CurrentToolOffset().Z;
    PerformJetSwitchToolchange(*jet, next_tool, advanced);
    if (Storage != nullptr) (void)Storage->SaveCurrentTool(next_tool);
    // The head stays where it was: over the new nozzle's height for the job, a lift held
    // is what it was less the rise of the offset.
    HeldLift -= CurrentToolOffset().Z - z_offset;
    return compensateToolchangeFilament(compensation);
  };
}

SwitchStart ActionsLib::startSwitch(const hwdata::IJetSwitch& head, int tool_index) {
  SendUnchecked(common::Sprintf("SET_PIN PIN=%s VALUE=%d", head.GetSwPinName(), tool_index));
  const std::string power = head.GetPwrPinName();
  SendUnchecked(common::Sprintf("SET_PIN PIN=%s VALUE=0", power));
  SwitchStart out{power, dynamic_cast<const hwdata::Toolhead*>(&head), nullptr};
  if (out.Head != nullptr && tool_index >= 0) out.Tool = out.Head->GetTool(static_cast<unsigned>(tool_index));
  if (out.Tool) {
    SendUnchecked(common::Sprintf("SYNC_EXTRUDER_MOTION EXTRUDER=%s MOTION_QUEUE=\"%s\"", head.GetSharedExtruderName(),
                               out.Tool->GetSectionName()));
  }
  return out;
}

void ActionsLib::PerformJetSwitchToolchange(const hwdata::IJetSwitch& head, int next_tool,
                                            const NextExtrudePosition& advanced) {
  const geometry::Point3D offset =
      Storage != nullptr ? GetOffsetForTool(*Storage, Printer, next_tool) : geometry::Point3D{};
  // The travel goes to a point of the machine: absolute also while the job moves in
  // relative coordinates, with the job's modes back after it.
  auto travel = [this](AxisValues to) {
    auto move = [this, &to] { (void)TravelTo(std::move(to))(); };
    if (PositionTracker.IsRelative('X') || PositionTracker.IsRelative('Y')) {
      (void)MoveAbsolute(move);
    } else {
      move();
    }
  };
  if (advanced && !advanced->TravelWhileSwitching) {
    travel({{'X', advanced->NextCoord.X + offset.X},
            {'Y', advanced->NextCoord.Y + offset.Y},
            {'F', advanced->TravelFeedrate}});
    SendUnchecked("DRAV_WAIT_MOVES");
  }

  const SwitchStart started = startSwitch(head, next_tool);
  const double distance = started.Head != nullptr ? std::fabs(started.Head->GetExtruderRotationDistance()) : 0;
  // Tool 1 runs the shared stepper the other way round, whatever sign the head gives.
  SendUnchecked(common::Sprintf("SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=%s DISTANCE=%f", head.GetSharedExtruderName(),
                             next_tool == 1 ? -distance : distance));

  if (advanced && advanced->TravelWhileSwitching) {
    advanced->NextCoord = advanced->NextCoord.Add({offset.X, offset.Y});
    const common::Clock::WallTime started_at = CurrentTime();
    double feedrate = advanced->TravelFeedrate;
    std::optional<geometry::Point3D> position;
    if (HWInteractionAPI) {
      if (auto read = HWInteractionAPI->GetThPosition()) position = *read;
    }
    if (position && feedrate == 0) {
      const double dist = geometry::Point2D{position->X, position->Y}.Distance(advanced->NextCoord);
      const double settle_s = std::chrono::duration<double>(kSettlingTime).count();
      feedrate = dist > 0 ? dist / settle_s * 60 * kSwitchTravelSpeedFactor : Printer.ServicesFeedrate;
    }
    feedrate = std::min(feedrate, kMaxSwitchTravelFeedrate);
    travel({{'X', advanced->NextCoord.X}, {'Y', advanced->NextCoord.Y}, {'F', feedrate}});
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(CurrentTime() - started_at);
    if (elapsed < kSettlingTime) (void)Dwell(static_cast<double>((kSettlingTime - elapsed).count()))();
  } else {
    SendUnchecked("DRAV_WAIT_MOVES");
    (void)Dwell(static_cast<double>(std::chrono::milliseconds(kSettlingTime).count()))();
  }

  SendUnchecked(common::Sprintf("SET_PIN PIN=%s VALUE=1", started.PowerPin));
  if (started.Tool) SendUnchecked(common::Sprintf("ACTIVATE_EXTRUDER EXTRUDER=\"%s\"", started.Tool->GetSectionName()));
}

common::Status ActionsLib::compensateToolchangeFilament(double length) {
  if (!(length > 0)) return common::Ok();
  const double saved_e = PositionTracker.GetAxisPosition('E');
  const double saved_f = PositionTracker.GetAxisPosition('F');
  common::Status extrusion = Send("M83");
  if (extrusion) extrusion = Send(common::Sprintf("G1 E%f F%.0f", length, kCompensationFeedrate));

  // The job's E coordinate and modes come back whatever happened above.
  const common::Status reset = Send(common::Sprintf("G92 E%f", saved_e));
  const common::Status modes = SendTrackedModes();
  common::Status feed = common::Ok();
  if (saved_f > 0) feed = Send(common::Sprintf("G1 F%f", saved_f));
  return JoinErrors({extrusion, reset, modes, feed});
}

bool ActionsLib::IsToolInversionPending() const {
  if (Printer.Toolheads.size() != 1 || Printer.GetAllTools().size() != 2) return false;
  if (dynamic_cast<const hwdata::IJetSwitch*>(Printer.Toolheads.front().get()) == nullptr) return false;
  if (Storage == nullptr) return false;
  const auto inverted = Storage->GetToolhead0InvertedState();
  return inverted && *inverted != AppliedToolInversion;
}

GCodeAction ActionsLib::ReachTemperature(int tool, int target) {
  return [this, tool, target]() -> common::Status {
    const std::vector<hwdata::HeaterToolPtr> tools = Printer.GetAllTools();
    if (tool < 0 || static_cast<std::size_t>(tool) >= tools.size()) {
      SERVER_LOGF("[rtws] invalid tool %d", tool);
      return common::Ok();
    }
    if (!HWInteractionAPI) return common::Ok();
    auto heaters = HWInteractionAPI->GetHeatersState();
    if (!heaters) {
      SERVER_LOGF("[rtws] invalid heaters %s", heaters.error().Message());
      return common::Ok();
    }
    const std::string section = tools[static_cast<std::size_t>(tool)]->GetSectionName();
    const auto heater = heaters->Heaters.find(section);
    if (heater == heaters->Heaters.end()) {
      SERVER_LOGF("[rtws] invalid tool %s", section);
      return common::Ok();
    }
    if (heater->second.Temperature < static_cast<double>(target - kReachTemperatureMargin)) {
      return common::Fail(PlayMore({SetExplanation(common::Sprintf("Нагрев сопла %d", tool + 1)),
                                    CreateGenericHeatupAction(section, target, kReachTemperatureMargin, true)}));
    }
    return common::Ok();
  };
}

NextExtrudePosition ActionsLib::FindNextExtrudePosition() {
  // A job in relative coordinates moves on from where the head stands: a travel to the
  // next move's end would make that move twice. The head stays over the job's position,
  // which the switch's travel shifts by the new tool's offset, as every move after an
  // absolute one would.
  const bool relative_x = PositionTracker.IsRelative('X');
  const bool relative_y = PositionTracker.IsRelative('Y');
  if (relative_x && relative_y) {
    auto here = std::make_shared<NextExtrudePositionData>();
    here->TravelWhileSwitching = true;
    here->NextCoord = {PositionTracker.GetAxisPosition('X'), PositionTracker.GetAxisPosition('Y')};
    return here;
  }
  auto fork = FsStreamer.ForkReading(ReadingID);
  if (!fork) {
    SERVER_LOGF("[ADV_T1X] unable to fork reading: %s\n", fork.error().Message());
    return nullptr;
  }
  NextExtrudePosition found;
  for (int i = 0; i < kLookAheadLines && !found; ++i) {
    auto line = FsStreamer.PopNextLine(*fork);
    if (!line) {
      SERVER_LOGF("[ADV_T1X] error popping the line: %s\n", line.error().Message());
      break;
    }
    const std::optional<MotionParams> move = ParseMoveLineFast(*line);
    if (!move || !(move->HasX || move->HasY)) continue;
    // An axis the line leaves out stays where the job has it, and so does a relative
    // one (above); a head sent to 0 on that axis would cross the bed for nothing.
    auto coordinate = [this](bool has, char axis, double value) {
      const double tracked = PositionTracker.GetAxisPosition(axis);
      if (!has || PositionTracker.IsRelative(axis)) return tracked;
      return value;
    };
    found = std::make_shared<NextExtrudePositionData>();
    found->TravelWhileSwitching = true;
    found->NextCoord = {coordinate(move->HasX, 'X', move->X), coordinate(move->HasY, 'Y', move->Y)};
    if (move->HasF) found->TravelFeedrate = move->F;
    SERVER_LOGF("[ADV_T1X] found position: %f %f\n", found->NextCoord.X, found->NextCoord.Y);
  }
  (void)FsStreamer.CloseFile(*fork);
  return found;
}

}  // namespace varnod::modules::gcode_handling
