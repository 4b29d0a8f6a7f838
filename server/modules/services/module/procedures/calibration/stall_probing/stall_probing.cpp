/*
 * Finds where sideways moves stop on an obstacle, and tunes the driver threshold that makes them
 * stop. probeDiagonalPoint performs one move and classifyDiagonalScan decides whether its stop
 * counts as a contact, while scanDiagonalGap steers from contact to contact purely through
 * callbacks. CalibrateTmcStrength reads the configured threshold, lets SearchStrength choose
 * values that PerformTest tries with real moves, and writes the configured one back after a
 * cancel. The threshold held in the driver is shared by successive tests: each test that reaches
 * the write replaces it and leaves it there.
 */
#include "server/modules/services/module/procedures/calibration/stall_probing/stall_probing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"

namespace varnod::modules::services::calibration::stall_probing {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char holding a non-ASCII byte can be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

common::Result<Contact> classifyDiagonalScan(double start_x, double start_y, double target_x, double target_y,
                                             double stop_x, double stop_y, bool moved) {
  const double dx = target_x - start_x;
  const double dy = target_y - start_y;
  const double length = std::hypot(dx, dy);
  // Has to come before the divisions by length, which is zero when start and target coincide.
  if (length < kPathTolerance) return Contact{stop_x, stop_y, false};
  // NaN makes every comparison below false, so without this check a bad position would pass the
  // range test as a plain miss.
  if (!std::isfinite(stop_x) || !std::isfinite(stop_y)) {
    return common::Fail(common::Error("probe returned an invalid position"));
  }
  const double off_line = std::abs((stop_x - start_x) * dy - dx * (stop_y - start_y)) / length;
  const double along = ((stop_x - start_x) * dx + dy * (stop_y - start_y)) / length;
  if (off_line > kPathTolerance || along < -kPathTolerance || along > length + kPathTolerance) {
    return common::Fail(common::Error("probe position is outside the requested path"));
  }
  // A stop at the far end means the path was free, and one at the start means the head never got
  // away, so neither is a contact.
  return Contact{stop_x, stop_y, moved && along > kPathTolerance && length - along > kPathTolerance};
}

// The stop is judged against the start passed in, not a measured one, so the caller must already
// have the head at (start_x, start_y).
common::Result<Contact> probeDiagonalPoint(double start_x, double start_y, double target_x, double target_y,
                                           double speed, Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  zelto_gcode_queue::GCodeQueue& queue = *plain->GCodeQueue;
  TRY(queue.SendLine("DRAV_WAIT_MOVES"));
  // Z is left out rather than sent as null: the motion host takes an absent axis as
  // not moved and refuses a null one.
  const common::Json reply = TRY(queue.SendPayload(
      {{"method", "homing/probe_xy"}, {"params", {{"X", target_x}, {"Y", target_y}, {"speed", speed}}}}));
  // A reply that is not an object yields its end iterator, so one comparison below covers both a
  // wrong type and a missing key.
  const auto result = reply.is_object() ? reply.find("result") : reply.end();
  if (result == reply.end() || !result->is_object()) return common::Fail(common::Error("probe returned no result"));
  const auto moved = result->find("moved");
  if (moved == result->end() || !moved->is_boolean()) {
    return common::Fail(common::Error(common::Sprintf("probe returned no movement state: %v", result->dump())));
  }
  TRY(queue.SendLine("DRAV_WAIT_MOVES"));
  const auto position = TRY(plain->HWInteractionAPI->GetThPosition());
  return classifyDiagonalScan(start_x, start_y, target_x, target_y, position.X, position.Y, moved->get<bool>());
}

// The probes run along lines where x + y is constant. In a 10 by 10 box from (0, 0), a probe from
// (4, 0) that hits at (3, 1) is followed by one back towards (4, 0). If that runs through, the
// middle is (3.5, 0.5) and the next pass starts at (3.5, 0.6). Leaving the box ends the scan
// without an error, so both lists may come back empty.
GapScan scanDiagonalGap(double x0, double y0, double x1, double y1, const MoveStep& move, const ProbeStep& probe) {
  GapScan scan;
  double e = x0;
  double f = y0;
  bool found = false;
  for (int pass = 0;; ++pass) {
    if (pass >= kScanMovementLimit) {
      scan.error = common::Error("diagonal scan exceeded its movement limit");
      return scan;
    }
    if (e > x1 || f > y1) return scan;
    if (auto st = move(e, f); !st) {
      scan.error = st.error();
      return scan;
    }
    // The longest move towards -X/+Y that stays inside the box. It is 0 at the starting corner, so
    // the first pass only steps along the edge; once a contact was found, no room left means the
    // scan is done.
    const double m = std::min(e - x0, y1 - f);
    if (m < kPathTolerance) {
      if (found) return scan;
      e += kScanStepX;
      continue;
    }
    const auto p = probe(e, f, e - m, f + m);
    if (!p) {
      scan.error = p.error();
      return scan;
    }
    if (p->hit) scan.first.push_back({p->x, p->y});
    if (!found && !p->hit) {
      // The head is at the far end of the probe here. Going back to its start retraces the
      // diagonal just shown to be free, before the next pass steps sideways.
      if (auto st = move(e, f); !st) {
        scan.error = st.error();
        return scan;
      }
      e += kScanStepX;
      continue;
    }
    // The opposite probe starts at the first stop, not at (e, f), so it crosses the whole gap on
    // the same diagonal; m2 keeps its target inside the x1 and y0 limits.
    const double m2 = std::min(x1 - p->x, p->y - y0);
    const auto q = probe(p->x, p->y, p->x + m2, p->y - m2);
    if (!q) {
      scan.error = q.error();
      return scan;
    }
    if (q->hit) scan.second.push_back({q->x, q->y});
    const double mid_x = (p->x + q->x) / 2;
    const double mid_y = (p->y + q->y) / 2;
    if (auto st = move(mid_x, mid_y); !st) {
      scan.error = st.error();
      return scan;
    }
    // A miss by the first probe gets this far only after an earlier contact, so two misses mean
    // the scan has left the features behind.
    if (!p->hit && !q->hit) return scan;
    found = true;
    e = mid_x;
    f = mid_y + kScanStepY;
  }
}

// Case is ignored only for the comparison: "X" gives "stepper_X", which ConfiguredDriver still
// matches because it lowers both names.
std::string DriverOf(const std::string& axis) { return Lower(axis) == "diagonal" ? "stepper_y" : "stepper_" + axis; }

common::Result<DriverSection> ConfiguredDriver(Library* lib, const std::string& driver) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  if (!plain->HWInteractionAPI) return common::Fail(common::Error("no motion host to read the configuration of"));
  const auto objects = plain->HWInteractionAPI->GetObjects({"configfile"});
  if (!objects) return common::Fail(common::Errorf("read the motion host's configuration: %w", objects.error()));
  // Points into `objects`, which has to stay alive until the matching section has been copied into
  // the result. It stays null if any level of the reply is missing or is not an object.
  const common::Json* settings = nullptr;
  if (const auto status = objects->find("status"); status != objects->end() && status->is_object()) {
    if (const auto file = status->find("configfile"); file != status->end() && file->is_object()) {
      if (const auto found = file->find("settings"); found != file->end() && found->is_object()) settings = &*found;
    }
  }
  if (settings == nullptr) return common::Fail(common::Error("the motion host reports no configuration settings"));
  // The driver's section is "<chip> <stepper>", its chip one of the TMC drivers.
  const std::string wanted = Lower(driver);
  for (const auto& [section, options] : settings->items()) {
    // Splits at the first blank: "tmc2209 stepper_x" gives "tmc2209" and "stepper_x". Sections
    // without a blank are skipped, and the first match wins.
    const std::size_t blank = section.find(' ');
    if (blank == std::string::npos || !Lower(section.substr(0, blank)).starts_with("tmc") ||
        Lower(section.substr(blank + 1)) != wanted || !options.is_object()) {
      continue;
    }
    return DriverSection{section, options};
  }
  return common::Fail(common::Error(common::Sprintf("the motion host's configuration names no TMC driver for %s", driver)));
}

// An unreadable configuration is logged, whereas a missing or non-integer option gives nothing
// silently.
std::optional<int> ConfiguredStrength(Library* lib, const std::string& driver) {
  const common::Result<DriverSection> section = ConfiguredDriver(lib, driver);
  if (!section) {
    SERVER_LOGF("cannot read the configuration of %s: %v", driver, section.error());
    return std::nullopt;
  }
  const auto value = section->options.find("driver_sgthrs");
  if (value != section->options.end() && value->is_number_integer()) return value->get<int>();
  return std::nullopt;
}

// Runs the moves as a list of actions that can be cancelled from the page. The threshold written
// here stays in the driver afterwards, whatever the outcome.
TestOutcome PerformTest(const std::string& axis, int value, double a, double b, double speed, double tolerance,
                        const TestContext& ctx) {
  gcode_handling::ActionsLib* plain = ctx.lib->Lib();
  const std::string kind = Lower(axis);
  const bool diagonal = kind == "diagonal";
  gcode_handling::AxisValues start;
  gcode_handling::services::ProbeXYMessage there;
  std::optional<gcode_handling::services::ProbeXYMessage> back;
  const std::string driver = DriverOf(axis);
  // Swapping a and b makes the X and Y distances equal and opposite: with a = 10 and b = 50 the
  // move goes from (10, 50) to (50, 10), +40 in X and -40 in Y.
  if (diagonal) {
    start = {{'X', a}, {'Y', b}};
    there.X = b;
    there.Y = a;
    back.emplace();
    back->X = a;
    back->Y = b;
  } else if (kind == "x") {
    start = {{'X', a}};
    there.X = b;
  } else {
    start = {{'Y', a}};
    there.Y = b;
  }
  start.emplace_back('F', kTestStartFeedrate);

  const auto& common_texts = ctx.locale->Services.Common;
  ctx.tracker->SetFullForm(
      fixed_layouts::Make(LayoutTemperature, kTestTitle, common::Sprintf("Калибровка оси %s", Upper(axis)),
                          common::Sprintf("Текущее значение чувстивтельности: %d", value)),
      {{common_texts.CancelButtonLabel, false, kCancel},
       {ctx.locale->Services.BedLeveling.StartButtonLabel, false, kContinue}});

  // Builds an action to be run later, so the request is captured by value with its speed and
  // margin already filled in.
  auto probe = [plain, speed, tolerance](gcode_handling::services::ProbeXYMessage request) -> gcode_handling::GCodeAction {
    request.Speed = speed;
    request.ErrorMargin = tolerance;
    return [plain, request]() -> common::Status {
      const double left = plain->ProbeXYWithDetails(request, *plain->GCodeQueue, *plain->HWInteractionAPI).first;
      // `left` is the distance still missing to the target. A negative or non-finite value is no
      // usable measurement and fails the test like a move that stopped short.
      if (!std::isfinite(left) || left < 0 || left > request.ErrorMargin) {
        return common::Fail(common::Error("probing move failed"));
      }
      return common::Ok();
    };
  };
  // The list's last action marks that every test move ran: ExecOrCancel also ends early,
  // without an error, on a press of another button.
  bool finished = false;
  // The head reaches the start and comes to rest before the threshold changes, so the approach
  // move does not run under the value being tested.
  gcode_handling::ActionsSet actions = {plain->GoTo(start), plain->AwaitMoveFinish(),
                                        plain->TmcSetSenSensorlessStrength(driver, value), plain->AwaitMoveFinish(),
                                        probe(there), plain->AwaitMoveFinish()};
  if (back) {
    actions.push_back(probe(*back));
    actions.push_back(plain->AwaitMoveFinish());
  }
  actions.push_back([&finished]() -> common::Status {
    finished = true;
    return common::Ok();
  });

  const commands::ExecResult run = commands::ExecOrCancel(ctx.lib, *ctx.tracker, std::move(actions));
  // Checked before the error, so a cancelled run never counts as a failed threshold and the search
  // stops instead of trying a lower value.
  if (run.cancelled) return TestOutcome::kCancelled;
  if (run.error) {
    std::printf("Raised error: %s\n", run.error->Message().c_str());
    return TestOutcome::kFailed;
  }
  return finished ? TestOutcome::kPassed : TestOutcome::kNoResult;
}

// With a true limit of 100 the first loop tests 255, 128, 65, 96, 111, 104 and 101 and ends at
// 100. That last value has not been tested itself, which is one reason for the confirmation that
// follows.
SearchResult SearchStrength(const std::string& axis, const std::function<TestOutcome(int)>& test) {
  SearchResult r;
  int v = kMaxStrength;
  // The loop header has no step expression: `step` is halved only after a pass or a failure, so a
  // test without a result repeats at the same value.
  for (int step = 127; step > 0;) {
    const TestOutcome t = test(v);
    if (t == TestOutcome::kCancelled) return {SearchOutcome::kCancelled, v, v};
    if (t == TestOutcome::kNoResult) continue;
    // Nothing above the driver's largest value can pass, so a pass there is the answer.
    if (t == TestOutcome::kPassed && v == kMaxStrength) break;
    v = std::clamp(t == TestOutcome::kPassed ? v + step : v - step, kMinStrength, kMaxStrength);
    step /= 2;
  }
  r.found = v;
  std::printf("Found value %d for axis %s\n", v, axis.c_str());

  // Down from the found value to 0, then up from it to 255; a range without three
  // passes in a row at one value gives no confirmed value.
  int direction = -1;
  // Counts passes in a row at the current v. A failure clears the count and moves v, so passes at
  // different values never add up; a test without a result leaves the count alone.
  int passes = 0;
  int turns = 0;
  while (passes < kConfirmPasses) {
    const TestOutcome t = test(v);
    if (t == TestOutcome::kCancelled) return {SearchOutcome::kCancelled, r.found, v};
    if (t == TestOutcome::kNoResult) continue;
    if (t == TestOutcome::kPassed) {
      ++passes;
      continue;
    }
    passes = 0;
    v += direction;
    // From a found value of 100, failures lead down to 0; reaching -1 restarts at 100 going up.
    // Reaching 256 is the second turn, and v - direction then reports 255, the last value tested.
    if (v < kMinStrength || v > kMaxStrength) {
      if (++turns == 2) return {SearchOutcome::kNotConfirmed, r.found, v - direction};
      v = r.found;
      direction = -direction;
    }
  }
  return {SearchOutcome::kConfirmed, r.found, v};
}

SearchResult CalibrateTmcStrength(const std::string& axis, double a, double b, double speed, double tolerance,
                                  const TestContext& ctx) {
  const std::string driver = DriverOf(axis);
  // Read before the search, so a cancel at any moment already knows what to restore or that it
  // cannot.
  const std::optional<int> before = ConfiguredStrength(ctx.lib, driver);
  const SearchResult r = SearchStrength(axis, [&](int value) { return PerformTest(axis, value, a, b, speed, tolerance, ctx); });
  if (r.outcome == SearchOutcome::kCancelled) {
    if (!before) {
      // TmcSetSenSensorlessStrength only returns an action; the trailing call runs it. A failure
      // is logged and the outcome stays cancelled.
      SERVER_LOGF("cannot put the stall threshold of %s back: its configured value is unknown", driver);
    } else if (auto st = ctx.lib->Lib()->TmcSetSenSensorlessStrength(driver, *before)(); !st) {
      SERVER_LOGF("cannot put the stall threshold of %s back: %v", driver, st.error());
    }
  }
  switch (r.outcome) {
    case SearchOutcome::kConfirmed:
      std::printf("Confirmed value %d for axis %s\n", r.value, axis.c_str());
      // Only a remark on the console: a value below 10 is still returned as confirmed.
      if (r.value < kSuspiciousStrength) std::printf("Very low and sus value btw\n");
      break;
    case SearchOutcome::kNotConfirmed:
      SERVER_LOGF("no stall sensitivity of axis %s passed %d tests in a row", axis, kConfirmPasses);
      break;
    case SearchOutcome::kCancelled:
      break;
  }
  return r;
}

}  // namespace varnod::modules::services::calibration::stall_probing
