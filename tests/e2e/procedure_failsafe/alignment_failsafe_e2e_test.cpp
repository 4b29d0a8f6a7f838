// The nozzle alignments' rows of the fail-safe matrix, end to end on the real zelto
// against the simulated board of type 14 (the world of
// tests/e2e/nozzle_offset/alignment_fail_safe.h): the services module of the test
// process runs the automatic and the experimental alignment beside the real printer
// server, whose playback prints the short stand-in of a template that heats the nozzles
// and the bed and runs the part fan and the chamber's recirculation as a real template's
// start does (tests/e2e/support/procedure_faults.h). The template prints without its end
// routine, so what it raised is the procedure's to put back.
//   - the experimental alignment whose scan height cannot be read (the probe's result is
//     not where the hardware description says), after its scan heated the bed and the
//     nozzles and lowered the X and Y drivers' currents;
//   - the same run started with the X and Y drivers at the scan's 0.1 A, where an
//     earlier run whose restore failed left them;
//   - the experimental alignment cancelled while its template prints;
//   - the automatic alignment whose first probe cannot be read after the print.
// Whatever the way out, the heaters and the fans are as before the run within 5 s (while
// an error page waits too), the drivers at their configured currents, a failure
// recorded once (a cancel is none), and the next start works.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/format.h"
#include "tests/e2e/nozzle_offset/alignment_fail_safe.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::procedure_failsafe {
namespace {

using common::Json;
using namespace std::chrono_literals;
using e2e::calibration_runs::AlignmentFailSafe;
using e2e::calibration_runs::Text;
namespace fs = e2e::faults;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The X and Y drivers of the stall configuration, at 0.8 A there.
const std::vector<std::string> kDrivers = {"tmc2209 stepper_x", "tmc2209 stepper_y"};

// The run currents the motion host's configuration gives the drivers `objects`
// ("tmc2209 stepper_x" is also the driver's section); a driver without one is left out.
std::map<std::string, double> ConfiguredCurrents(const std::vector<std::string>& objects) {
  const Json reply = world::MotionHost("objects/query", {{"objects", {{"configfile", {"settings"}}}}});
  std::map<std::string, double> out;
  if (!reply.contains("result")) return out;
  const Json& settings = reply["result"]["status"]["configfile"]["settings"];
  for (const std::string& name : objects) {
    if (settings.contains(name) && settings[name].contains("run_current") && settings[name]["run_current"].is_number()) {
      out[name] = settings[name]["run_current"].get<double>();
    }
  }
  return out;
}

class AlignmentRow : public AlignmentFailSafe {
 protected:
  using AlignmentFailSafe::AlignmentFailSafe;

  // The recirculation runs at the stand-in's share: the template print has started it.
  static bool RecirculationRaised() {
    const Json reply = world::MotionHost("objects/query", {{"objects", {{"fan_generic recirculation", nullptr}}}});
    if (!reply.contains("result")) return false;
    const Json& fan = reply["result"]["status"]["fan_generic recirculation"];
    return fan.contains("speed") && fan["speed"].is_number() &&
           std::fabs(fan["speed"].get<double>() - fs::kJobRecirculation) < 0.01;
  }

  // The motion host has run every queued move (its idle state is no longer "Printing").
  static bool MotionHostIdle() {
    const Json reply = world::MotionHost("objects/query", {{"objects", {{"idle_timeout", nullptr}}}});
    return reply.contains("result") && reply["result"]["status"]["idle_timeout"].value("state", "") != "Printing";
  }

  // The error page of a measurement that could not be made, once it shows: the heaters
  // and fans (and `currents`, when given) are as before the run while it waits; then
  // "finish" ends the run. Its text.
  std::string ErrorPageWaitsWithNothingRaised(const fs::HeatAndFan& before, std::chrono::milliseconds within,
                                              const std::map<std::string, double>& currents = {}) {
    const svc::FullForm error =
        WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutNotify; }, within, "error page");
    EXPECT_EQ(error.layout.type, svc::LayoutNotify) << ServerLog();
    EXPECT_EQ(fs::WaitBack(world_, before), "") << "while the error page waits";
    if (!currents.empty()) {
      EXPECT_EQ(fs::WaitCurrentsBack(currents), "") << "while the error page waits";
    }
    Press(error, "finish");
    return error.layout.description;
  }
};

// The experimental alignment on the stall drivers, printing the stand-in (`held`: until
// it is cancelled).
class ExperimentalRow : public AlignmentRow {
 protected:
  ExperimentalRow(varnod::hwdata::Printer printer, bool held)
      : AlignmentRow(std::move(printer), fs::ChamberTemplateJob(held), e2e::calibration_runs::StallConfig) {}

  void SetUp() override {
    AlignmentRow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(e2e::calibration_runs::BindStallDrivers(world_));
    currents_ = fs::DriverCurrents(kDrivers);
    ASSERT_EQ(currents_.size(), kDrivers.size()) << Json(currents_).dump();
  }

  std::map<std::string, double> currents_;
};

class ExperimentalUnreadableScanHeight : public ExperimentalRow {
 protected:
  ExperimentalUnreadableScanHeight() : ExperimentalRow(fs::UnreadableProbeType14(), false) {}
};

// The scan heats the bed to 100 and the nozzles to 250 and runs the X and Y drivers at
// 0.1 A; the scan height's reading cannot be found. The recirculation used to stay at the
// print's share, the drivers to end at 1.2 A, and the run to end unrecorded.
TEST_F(ExperimentalUnreadableScanHeight, LeavesThePrinterAsBefore) {
  const fs::HeatAndFan before = ReadAll();
  const std::size_t failures_before = fs::FailureEvents().size();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kExperimental));
  ASSERT_TRUE(WaitFor(RecirculationRaised, 300s)) << "the template print ran no recirculation" << ServerLog();
  const std::string reason = ErrorPageWaitsWithNothingRaised(before, 600s, currents_);
  EXPECT_NE(reason.find("probe reading failed"), std::string::npos) << reason;
  ASSERT_TRUE(WaitIdle(60s)) << ServerLog();
  EXPECT_EQ(fs::WaitCurrentsBack(currents_), "") << "after the run";
  fs::ExpectCleanFailure(world_, before, failures_before, "probe reading failed", client_, ServerLog());
}

// The same run on drivers that an earlier run left at the scan's 0.1 A (its restore
// failed): they end at the currents of their configuration. The run used to put back
// the 0.1 A it found, leaving the drivers too weak to home or print.
TEST_F(ExperimentalUnreadableScanHeight, PutsTheConfiguredCurrentsBackOnDriversLeftLow) {
  const std::map<std::string, double> configured = ConfiguredCurrents(kDrivers);
  ASSERT_EQ(configured.size(), kDrivers.size()) << Json(configured).dump();
  std::map<std::string, double> lowered;
  for (const auto& [object, current] : configured) {
    ASSERT_GT(current, 0.2) << object;
    const std::string stepper = object.substr(object.find(' ') + 1);
    const std::string line = common::Sprintf("SET_TMC_CURRENT STEPPER=%s CURRENT=%.1f", stepper, 0.1);
    ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", line}}).contains("result")) << line;
    lowered[object] = 0.1;
  }
  ASSERT_EQ(fs::WaitCurrentsBack(lowered), "") << "the drivers were not lowered";
  const fs::HeatAndFan before = ReadAll();
  const std::size_t failures_before = fs::FailureEvents().size();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kExperimental));
  const std::string reason = ErrorPageWaitsWithNothingRaised(before, 600s, configured);
  EXPECT_NE(reason.find("probe reading failed"), std::string::npos) << reason;
  ASSERT_TRUE(WaitIdle(60s)) << ServerLog();
  EXPECT_EQ(fs::WaitCurrentsBack(configured), "") << "after the run";
  fs::ExpectCleanFailure(world_, before, failures_before, "probe reading failed", client_, ServerLog());
}

class ExperimentalCancelledTemplate : public ExperimentalRow {
 protected:
  ExperimentalCancelledTemplate() : ExperimentalRow(world::ProbedType14(), true) {}
};

// "cancel" while the template prints, once its heat and fans run: the print stops with
// its heaters off and the procedure ends. The recirculation used to stay at the print's
// share and the part fan at full speed. A cancel is no failure: nothing is recorded.
TEST_F(ExperimentalCancelledTemplate, LeavesThePrinterAsBefore) {
  const fs::HeatAndFan before = ReadAll();
  const std::size_t failures_before = fs::FailureEvents().size();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kExperimental));
  const svc::FullForm printing = WaitSubtitle(Text().PrintingPleaseWait.Title);
  ASSERT_TRUE(WaitFor(RecirculationRaised, 300s)) << "the template print ran no recirculation" << ServerLog();
  Press(printing, "cancel");
  ASSERT_TRUE(WaitIdle(120s)) << ServerLog();
  EXPECT_EQ(fs::WaitBack(world_, before), "") << "after the cancel";
  EXPECT_EQ(fs::WaitCurrentsBack(currents_), "") << "after the cancel";
  EXPECT_EQ(fs::FailureEvents().size(), failures_before) << Json(fs::FailureEvents()).dump();
  EXPECT_TRUE(fs::PrintFailureEvents().empty()) << Json(fs::PrintFailureEvents()).dump();
  // The motion host still runs the last seconds of the cancelled print's queue and the
  // park; the next start waits for its first line until then.
  EXPECT_TRUE(WaitFor(MotionHostIdle, 60s)) << "the motion host is still busy";
  std::string why;
  EXPECT_TRUE(fs::NextStartWorks(client_, &why)) << why << ServerLog();
  EXPECT_EQ(fs::FailureEvents().size(), failures_before) << "the next run failed";
}

class AutomaticUnreadableProbe : public AlignmentRow {
 protected:
  AutomaticUnreadableProbe() : AlignmentRow(fs::UnreadableProbeType14(), fs::ChamberTemplateJob()) {}
};

// The template heated the nozzles and the bed and ran the fans; the first probe's reading
// cannot be found after the print. The run used to end after its error page unrecorded.
TEST_F(AutomaticUnreadableProbe, LeavesThePrinterAsBefore) {
  const fs::HeatAndFan before = ReadAll();
  const std::size_t failures_before = fs::FailureEvents().size();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kAutomatic));
  const std::string reason = ErrorPageWaitsWithNothingRaised(before, 300s);
  EXPECT_NE(reason.find("probe reading failed"), std::string::npos) << reason;
  ASSERT_TRUE(WaitIdle(60s)) << ServerLog();
  fs::ExpectCleanFailure(world_, before, failures_before, "probe reading failed", client_, ServerLog());
}

}  // namespace
}  // namespace e2e::procedure_failsafe
