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
//   - the experimental alignment cancelled during a failing test of its stall-sensitivity
//     search, whose probing move the motion host holds (through the stand-in of
//     tests/e2e/support/procedure_faults.h);
//   - the automatic alignment whose first probe cannot be read after the print.
// Whatever the way out, the heaters and the fans are as before the run within 5 s (while
// an error page waits too), the drivers at their configured currents, a failure
// recorded once (a cancel is none), and the next start works.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// The services module of the test process sends through a queue of its own, on the
// socket of the motion host's stand-in that can hold one of its requests.
constexpr char kHeldQueue[] = "e2e-alignment-held-queue";
// How long the motion host holds the search's test move, and when the user presses
// "cancel" during it (the hold outlasts the second press with room to spare).
constexpr auto kTestMoveHeld = 5s;
constexpr std::chrono::milliseconds kCancelPresses[] = {1s, 3s};
// The page of a test of the diagonal search; its description names the threshold.
constexpr char kDiagonalTestPage[] = "Калибровка оси DIAGONAL";
// The diagonal search's first test move: from its start (110, 90) towards (90, 110).
constexpr double kDiagonalTargetX = 90, kDiagonalTargetY = 110;

class ExperimentalCancelledStallSearch : public ExperimentalRow {
 protected:
  ExperimentalCancelledStallSearch() : ExperimentalRow(world::ProbedType14(), false) {}

  common::Status StartWorld() override {
    RETURN_IF_ERROR(ExperimentalRow::StartWorld());
    // The stand-in's thread may start only now: the private world is entered by a
    // process that has no other thread yet.
    silent_ = std::make_unique<fs::SilentQueue>(kHeldQueue);
    return common::Ok();
  }
  svc::ServicesModuleOptions Options() override {
    svc::ServicesModuleOptions options = ExperimentalRow::Options();
    options.queue_name = kHeldQueue;
    return options;
  }
  void TearDown() override {
    ExperimentalRow::TearDown();
    silent_.reset();
  }

  // The Y driver's stall threshold register (SGTHRS) at the board, "value=0x000000ff"
  // for 255; the board's whole answer when it holds none.
  std::string Threshold() {
    const std::string answer =
        world_.Board().Control("tmc query " + std::string(e2e::calibration_runs::kDriverUartY) + " 0 64");
    const std::size_t at = answer.find("value=");
    return at == std::string::npos ? answer : answer.substr(at, answer.find(' ', at) - at);
  }

  // The first "homing/probe_xy" the stand-in passed on after `after`; empty when none.
  std::string ProbeAfter(fs::SilentMotionHost::Clock::time_point after) const {
    for (const auto& passed : Host().PassedOn()) {
      if (passed.at > after && passed.frame.find("homing/probe_xy") != std::string::npos) return passed.frame;
    }
    return "";
  }

  // The requests passed on from the hold on, and both logs.
  std::string Why() const {
    std::string frames;
    const auto held = Host().HeldRequest();
    for (const auto& passed : Host().PassedOn()) {
      if (held && passed.at >= held->taken) frames += passed.frame + "\n";
    }
    return "\nthe requests passed on from the hold on:\n" + frames + ServerLog() + "\nthe motion host's log: " +
           LogTail("/tmp/mechanic.log");
  }

  fs::SilentMotionHost& Host() const { return *silent_->host; }
  std::unique_ptr<fs::SilentQueue> silent_;
};

// The search's first test, at threshold 255: above the Y driver's limit of the world
// (BindStallDrivers), so its diagonal move stalls at once and the test fails, as most
// tests of a search do. The motion host holds that move for 5 s, and "cancel" is pressed
// 1 s and 3 s into it, on the test's page where it is enabled. The run must end as a
// cancel once the move has answered: no further test move, no failure recorded, the X
// and Y drivers back from the search's 0.1 A at their configured current and the Y
// driver at the stall threshold it had, the heaters and fans as before. The failed test
// used to win: the next test's page replaced the form, both presses were dropped as
// answers to an old page, and the search went on testing at 0.1 A (128, 65, ...) until
// the scan's error page.
TEST_F(ExperimentalCancelledStallSearch, EndsAsACancelWithNoFurtherTestMove) {
  const std::map<std::string, double> configured = ConfiguredCurrents(kDrivers);
  ASSERT_EQ(configured.size(), kDrivers.size()) << Json(configured).dump();
  const std::string threshold = Threshold();
  ASSERT_TRUE(threshold.starts_with("value=")) << threshold;
  const fs::HeatAndFan before = ReadAll();
  const std::size_t failures_before = fs::FailureEvents().size();
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kExperimental));

  // Armed once the search's first page shows: a homing of the alignment before it would
  // probe through the same request.
  const svc::FullForm test = WaitForm([](const svc::FullForm& f) { return f.layout.subtitle == kDiagonalTestPage; },
                                      300s, "the search's first test");
  ASSERT_EQ(test.layout.subtitle, kDiagonalTestPage) << ServerLog();
  ASSERT_NE(test.layout.description.find(": 255"), std::string::npos) << test.layout.description;
  Host().Hold("homing/probe_xy", kTestMoveHeld);
  ASSERT_TRUE(WaitFor([&] { return Host().HeldRequest().has_value(); }, 60s)) << "no test move was sent" << ServerLog();
  const fs::SilentMotionHost::Held held = *Host().HeldRequest();
  const Json request = Json::parse(held.frame, nullptr, false);
  ASSERT_TRUE(request.is_object() && request.contains("params")) << held.frame;
  ASSERT_EQ(request["params"].value("X", -1.0), kDiagonalTargetX) << "not the first test move: " << held.frame;
  ASSERT_EQ(request["params"].value("Y", -1.0), kDiagonalTargetY) << "not the first test move: " << held.frame;
  // What makes the test fail: the threshold it set stalls the Y driver's motor.
  EXPECT_EQ(Threshold(), "value=0x000000ff");

  for (const auto into : kCancelPresses) {
    // The press times are the case itself: the user taps while the move is on its way.
    std::this_thread::sleep_until(held.taken + into);
    Press(test, "cancel");
  }
  ASSERT_FALSE(Host().HeldRequest()->passed) << "the presses came after the hold";

  // Until the run ends, or goes on to another test move.
  ASSERT_TRUE(WaitFor([&] { return Idle() || !ProbeAfter(held.taken).empty(); }, 120s)) << "the run did not end";
  const auto answered = Host().HeldRequest()->answered;
  EXPECT_TRUE(answered.has_value()) << "the test move was not answered";
  EXPECT_EQ(ProbeAfter(held.taken), "") << "a test move after the cancel" << Why();
  if (!Idle()) {
    // The run went on: end it (a test's page takes "cancel", an error page "finish").
    (void)WaitFor([&] { return PressUntilDone("cancel", 5s) || PressUntilDone("finish", 5s); }, 120s);
  }
  ASSERT_TRUE(WaitIdle(60s)) << Why();

  EXPECT_EQ(fs::WaitCurrentsBack(configured), "") << "after the cancel";
  EXPECT_EQ(Threshold(), threshold) << "after the cancel";
  EXPECT_EQ(fs::WaitBack(world_, before), "") << "after the cancel";
  EXPECT_EQ(fs::FailureEvents().size(), failures_before) << Json(fs::FailureEvents()).dump();
  std::string why;
  // The motion host still runs the park; the next start waits for its first line until
  // then.
  EXPECT_TRUE(WaitFor(MotionHostIdle, 60s)) << "the motion host is still busy";
  EXPECT_TRUE(fs::NextStartWorks(client_, &why)) << why << Why();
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
