// Stall-detection probing in XY: a sideways move that the motion host stops when a
// stepper driver reports a stall, the check of where it stopped, the diagonal scan that
// walks through the gap between two printed features collecting contacts on both, and
// the search for the highest stall threshold at which a free move still runs to its end.
//
// The printers are corexy, so a move with equal -X and +Y runs one motor only; its
// driver, "stepper_y", is the one tuned for the diagonal. Everything runs on the
// procedure's task through the held G-code queue; the scan and the classification are
// pure and reach the printer only through the callbacks they are given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/geometry/points.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration::stall_probing {

using services_base::Library;

// Paths shorter than this never hit; a stop farther than this from the path line, or
// beyond either end by more, is an error; a hit lies farther than this from both ends.
inline constexpr double kPathTolerance = 0.05;
inline constexpr int kScanMovementLimit = 4000;
inline constexpr double kScanStepX = 0.4;  // along the lower edge while nothing was hit
inline constexpr double kScanStepY = 0.1;  // upwards after a hit
// The drivers' stall threshold field holds 0 to 255.
inline constexpr int kMinStrength = 0;
inline constexpr int kMaxStrength = 255;
inline constexpr int kConfirmPasses = 3;
inline constexpr int kSuspiciousStrength = 10;
inline constexpr double kTestStartFeedrate = 1800;
inline constexpr char kTestTitle[] = "Experimental nozzle offset calibration";

// Where one probing move stopped; `hit` when it stopped on an obstacle strictly inside
// its path.
struct Contact {
  double x = 0;
  double y = 0;
  bool hit = false;
};

common::Result<Contact> classifyDiagonalScan(double start_x, double start_y, double target_x, double target_y,
                                             double stop_x, double stop_y, bool moved);
// One probing move ("homing/probe_xy" at `speed` mm/s) from where the head is, at
// (start_x, start_y), towards the target; every queued move is waited for before and
// after it, so the position read afterwards is the stop position.
common::Result<Contact> probeDiagonalPoint(double start_x, double start_y, double target_x, double target_y,
                                           double speed, Library* lib);

using MoveStep = std::function<common::Status(double x, double y)>;
using ProbeStep = std::function<common::Result<Contact>(double start_x, double start_y, double target_x, double target_y)>;

// The contacts met moving towards -X/+Y (`first`) and towards +X/-Y (`second`), in the
// order found; `error` ends the scan early, with the contacts found until then.
struct GapScan {
  std::vector<geometry::Point2D> first;
  std::vector<geometry::Point2D> second;
  std::optional<common::Error> error;
};
// Scans x0 <= x <= x1, y0 <= y <= y1 from (x0, y0): along the lower edge in 0.4 steps
// until a diagonal probe hits, then each pass 0.1 higher from the middle between the
// two stops, until a pass in which neither probe hits. At most 4000 passes.
GapScan scanDiagonalGap(double x0, double y0, double x1, double y1, const MoveStep& move, const ProbeStep& probe);

// One test of a stall threshold: a pass when the free move ran to its end, a failure
// when it stopped early (or could not be measured). A press of another button than
// "cancel" while the test runs stops it without a result: it proves nothing about the
// threshold.
enum class TestOutcome { kPassed, kFailed, kCancelled, kNoResult };

// The page and the printer a threshold test uses.
struct TestContext {
  Library* lib = nullptr;
  ServiceUiTracker* tracker = nullptr;
  const localization::Localization* locale = nullptr;
};

// Tests `value` on the driver of `axis` ("diagonal": start (a, b), target (b, a) and
// back; "x": X a to X b; any other: Y a to Y b) at `speed` with the distance left to
// the target at most `tolerance`.
TestOutcome PerformTest(const std::string& axis, int value, double a, double b, double speed, double tolerance,
                        const TestContext& ctx);

enum class SearchOutcome { kConfirmed, kCancelled, kNotConfirmed };
struct SearchResult {
  SearchOutcome outcome = SearchOutcome::kNotConfirmed;
  int found = 0;  // the binary search's value
  int value = 0;  // the confirmed value, or the last one tested
};

// The highest threshold that passes, within 0 to 255: a binary search from 255 with a
// first step of 127 (a pass at 255 ends it), then the confirmation of 3 passes in a row, walking down from the
// found value to 0 and then up from it to 255 while tests fail. When no value in the
// range is confirmed the search ends as not confirmed. Tests without a result are
// repeated at the same value.
SearchResult SearchStrength(const std::string& axis, const std::function<TestOutcome(int)>& test);

// The driver a test of `axis` tunes: "stepper_y" for "diagonal" (on corexy its moves
// turn that motor alone), otherwise "stepper_" and the axis as given.
std::string DriverOf(const std::string& axis);
// The TMC driver section of `driver` in the motion host's configuration as it read it
// ("<chip> <driver>", "tmc2209 stepper_x" for one), which is also the name of the
// driver's status object, with its options (their values typed as the motion host read
// them); the error says why there is none: the configuration could not be read, or it
// names no TMC driver for it.
struct DriverSection {
  std::string name;
  common::Json options;
};
common::Result<DriverSection> ConfiguredDriver(Library* lib, const std::string& driver);
// The stall threshold the motion host's configuration gives `driver` (the option
// driver_SGTHRS of its TMC section, as the motion host read it, its default included);
// nothing when it cannot be read.
std::optional<int> ConfiguredStrength(Library* lib, const std::string& driver);

// The search on the driver of `axis`; the driver keeps the last value written, which is
// the confirmed one. A cancel puts back the threshold the driver had before the search,
// the one of its configuration (left as the last test set it, and logged, when that
// cannot be read): a threshold from a test cut short would make the next stall homing
// trigger too early or never.
SearchResult CalibrateTmcStrength(const std::string& axis, double a, double b, double speed, double tolerance,
                                  const TestContext& ctx);

}  // namespace varnod::modules::services::calibration::stall_probing
