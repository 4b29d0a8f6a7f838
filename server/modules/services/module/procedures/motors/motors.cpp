#include "server/modules/services/module/procedures/motors/motors.h"

#include <cctype>
#include <cmath>
#include <numbers>
#include <optional>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::motors {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kMotorsTitle[] = "Фиксация моторов";
constexpr char kMotorsDescription[] =
    "Моторы фиксируются при поиске координат. Если снять фиксацию, поиск повторится при сервисной операции или "
    "печати.";
constexpr char kLimitsTitle[] = "Проверка лимитов";

// Where each measurement starts from the declared zero, and how far past the axis's
// length the probing move may go.
constexpr double kStartOffset = 5.0;
constexpr double kOvershoot = 100;
constexpr double kProbeSpeed = 50;
constexpr double kPathLimit = 170;
constexpr double kParkY = 20;
constexpr double kParkFeedrate = 1200;

void Play(gcode_handling::GCodeAction action) {
  if (auto done = action(); !done) SERVER_LOGF("%v", done.error());
}

void ParkY(gcode_handling::ActionsLib* plain) {
  Play(plain->GoTo({{'Y', kParkY}, {'F', kParkFeedrate}}));
  Play(plain->AwaitMoveFinish());
}

// The axis counts as not homed from now on; the position itself stays as it is.
void ForgetHomed(gcode_handling::ActionsLib* plain, char axis) {
  const std::string line = common::Sprintf("SET_KINEMATIC_POSITION SET_HOMED= CLEAR=%s", std::string(1, axis));
  if (auto sent = plain->Send(line); !sent) SERVER_LOGF("%v", sent.error());
}

// The acceleration and minimum cruise ratio in force, from the tool head's status.
struct Limits {
  double accel = 0;
  double cruise = 0;
};

std::optional<Limits> ReadLimits(gcode_handling::ActionsLib* plain) {
  if (!plain->HWInteractionAPI) return std::nullopt;
  auto reply = plain->HWInteractionAPI->GetObjects({"toolhead"});
  if (!reply) {
    SERVER_LOGF("cannot read the velocity limits before the limit test: %v", reply.error());
    return std::nullopt;
  }
  const common::Json* status = reply->is_object() && reply->contains("status") ? &(*reply)["status"] : &*reply;
  if (!status->is_object() || !status->contains("toolhead") || !(*status)["toolhead"].is_object()) {
    return std::nullopt;
  }
  const common::Json& head = (*status)["toolhead"];
  if (!head.contains("max_accel") || !head["max_accel"].is_number() || !head.contains("minimum_cruise_ratio") ||
      !head["minimum_cruise_ratio"].is_number()) {
    return std::nullopt;
  }
  return Limits{head["max_accel"].get<double>(), head["minimum_cruise_ratio"].get<double>()};
}

void RestoreLimits(gcode_handling::ActionsLib* plain, const std::optional<Limits>& limits) {
  if (!limits) return;
  Play(plain->LimitAcceleration(limits->accel));
  Play(plain->LimitCruise(limits->cruise));
}

}  // namespace

// ---- DisableMotors ----------------------------------------------------------------------

void DisableMotors::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  const auto& labels = run_.Locale()->Services.Common;
  tracker->SetFullForm(fixed_layouts::Make(LayoutToggle, kMotorsTitle, "", kMotorsDescription),
                       {{labels.CancelButtonLabel, false, kCancel}, {"Снять фиксацию", false, kContinue}});
  if (tracker->WaitUserPressButton().id == kCancel) return;
  Play(lib->Lib()->DisableMotors());
  // The motors are free: the page only tells so, and a "cancel" kept from the page
  // before does not close it unseen.
  tracker->SetReportForm(fixed_layouts::Make(LayoutToggle, kMotorsTitle, "", kMotorsDescription),
                         {{labels.CancelButtonLabel, false, kCancel}});
  tracker->WaitUserPressButton();
}

// ---- LimitTester ------------------------------------------------------------------------

std::vector<std::pair<double, double>> LimitTester::generatePath(double segment, double limit, double angle) {
  std::vector<std::pair<double, double>> points;
  // A step that does not climb would never reach the limit.
  if (!(segment > 0) || !std::isfinite(segment) || !std::isfinite(limit) || !std::isfinite(angle)) return points;
  double x = 100, y = 0;
  double sign = -1;
  while (y < limit) {
    // Each segment is the step (0, segment) turned by half the angle, to one side and
    // then the other, so that consecutive segments meet at the angle.
    const double turn = sign * angle * std::numbers::pi / 360;
    const double sx = -segment * std::sin(turn);
    const double sy = segment * std::cos(turn);
    if (!(sy > 0)) break;
    x += sx;
    y += sy;
    if (y > limit) break;
    points.emplace_back(x, y);
    sign = -sign;
  }
  return points;
}

double LimitTester::axReset(Library* lib, commands::Axis axis) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const hwdata::Printer& model = plain->Printer;
  const char name = static_cast<char>(std::toupper(static_cast<unsigned char>(commands::AxisName(axis).front())));
  const double length = axis == commands::kAxisX ? model.PrintVolume.MaxX - model.HomePoint.X
                                                 : model.PrintVolume.MaxY - model.HomePoint.Y;
  const double home = axis == commands::kAxisX ? model.HomePoint.X : model.HomePoint.Y;

  Play(plain->SetKinematicPosition({{name, 0}}));
  Play(plain->GoTo({{name, kStartOffset}}));
  Play(plain->AwaitMoveFinish());
  const double start = length + kOvershoot;
  Play(plain->SetKinematicPosition({{name, start}}));
  // From here until the probe has found the trigger point the axis stands at a made-up
  // position marked as homed: a measurement that ends any other way leaves it unhomed,
  // so that the next procedure or print homes it instead of moving by that position.
  gcode_handling::services::ProbeXYMessage probe;
  (axis == commands::kAxisX ? probe.X : probe.Y) = 0;
  probe.Speed = kProbeSpeed;
  double left = -1;
  try {
    left = plain->ProbeXYWithDetails(probe, *plain->GCodeQueue, *plain->HWInteractionAPI).first;
  } catch (...) {
    try {
      ForgetHomed(plain, name);
    } catch (...) {
      SERVER_LOGF("cannot clear the homed state of %s after a failed measurement", std::string(1, name));
    }
    throw;
  }
  if (left < 0) {
    ForgetHomed(plain, name);
    return left;
  }
  Play(plain->SetKinematicPosition({{name, home}}));
  return start - left - kStartOffset;
}

void LimitTester::pushNewInfo(ServiceUiTracker& tracker, const std::string& subtitle, const std::string& description) {
  const auto& labels = run_.Locale()->Services.Common;
  tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, kLimitsTitle, subtitle, description),
                      {{labels.CancelButtonLabel, true, kCancel}, {labels.StartButtonLabel, true, kContinue}});
}

void LimitTester::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  Perform(lib, *tracker);
  commands::ServiceToolheadParking(lib);
}

void LimitTester::Perform(Library* lib, ServiceUiTracker& tracker) {
  tracker.SetStagesAmount(5);
  tracker.SetStage(0);
  const auto& labels = run_.Locale()->Services.Common;
  tracker.SetFullForm(
      fixed_layouts::Make(LayoutTemperature, kLimitsTitle, "Начало",
                          "Сервис предназначен для проверки максимальных теоритическо-возможных лимитов осей"),
      {{labels.CancelButtonLabel, false, kCancel}, {labels.StartButtonLabel, false, kContinue}});
  if (tracker.WaitUserPressButton().id == kCancel) return;

  // The tests set the acceleration and cruise ratio of the motion host; a later print
  // must not inherit the last test's values.
  const std::optional<Limits> before = ReadLimits(lib->Lib());
  try {
    performAll(lib, tracker);
  } catch (...) {
    try {
      RestoreLimits(lib->Lib(), before);
    } catch (...) {
      SERVER_LOGF("cannot restore the velocity limits after a failed limit test");
    }
    throw;
  }
  RestoreLimits(lib->Lib(), before);
}

void LimitTester::performAll(Library* lib, ServiceUiTracker& tracker) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  // The start page's "cancel" stays enabled through the first measurements of the two
  // axes, each a probing move over the axis; the tests that follow cannot be stopped.
  const double y0 = axReset(lib, commands::kAxisY);
  if (y0 < 0) throw common::Panic(common::Sprintf("travelY%v", y0));
  ParkY(plain);
  if (tracker.TakeCancelPress()) return;
  const double x0 = axReset(lib, commands::kAxisX);
  if (x0 < 0) throw common::Panic(common::Sprintf("travelX%v", x0));
  if (tracker.TakeCancelPress()) return;

  const double hx = plain->Printer.HomePoint.X, hy = plain->Printer.HomePoint.Y;
  for (const double a : matrix_.accelerations) {
    Play(plain->LimitAcceleration(a));
    for (const double v : matrix_.speeds) {
      for (const double m : matrix_.segments) {
        for (const double c : matrix_.cruise_ratios) {
          for (const double angle : matrix_.angles) {
            Play(plain->LimitCruise(c));
            pushNewInfo(tracker, "Тестирование",
                        common::Sprintf("A: %f, V: %f, M: %f\n", a, v, m) +
                            common::Sprintf("Angle: %f, cruise: %f\n", angle, c));
            const auto path = generatePath(m, kPathLimit, angle);
            for (const auto& [px, py] : path) Play(plain->GoTo({{'X', px}, {'Y', py}, {'F', v * 60}}));
            if (auto sent = plain->Send("M400"); !sent) SERVER_LOGF("%v", sent.error());
            const auto [px, py] = path.empty() ? std::pair{100.0, 0.0} : path.back();
            const double y = axReset(lib, commands::kAxisY);
            // After a failed measurement Y is not homed: it is not moved again.
            if (y < 0) throw common::Panic(common::Sprintf("travelY%v", y));
            ParkY(plain);
            const double x = axReset(lib, commands::kAxisX);
            if (x < 0) throw common::Panic(common::Sprintf("travelX%v", x));
            SERVER_LOGF(
                "{\"A\": %f, \"V\": %f,\n\"Angle\": %f, \"cruise\": %f,\n\"move_len\": %f, \"Point\": {\"X\": %f, "
                "\"Y\": %f}}",
                a, v, angle, c, m, px - hx - x, py - hy - y);
          }
        }
      }
    }
  }
}

}  // namespace varnod::modules::services::motors
