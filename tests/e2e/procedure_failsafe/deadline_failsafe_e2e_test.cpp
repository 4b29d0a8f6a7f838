// A heated procedure whose call is never answered, end to end on the real zelto against
// the simulated board: the nozzle heat-up, its nozzle hot or heating, meets a heater-state
// module that falls silent, or a motion host that takes its next target in and never
// answers it (the peers of tests/e2e/support/procedure_faults.h). The run must end at
// the call's limit, whether or not the user pressed "cancel" while the call waited; and
// then leave every heater and fan as before within 5 s, record one failure event naming
// the call, and let the next start work.
//
// And a call that is only slow, held at the motion host for seconds while the user
// presses "cancel" on a page that offers it: the cleaner position check's homing, the
// nozzle switch's tool select, and the experimental nozzle alignment's homing of X, Y
// and Z. The cancel ends no call on its way: nothing else reaches the motion host until
// the held call has answered, and then the run ends as a cancel, without a failure
// event, its end steps after the call. The nozzle switch sets its page anew once the
// switch is done, before it looks at the answers again: the press must still count.
// The homing cut short by the cancel still plays its closing steps: the user's speed
// mode, and the switch-off of the nozzles it warmed for the Z probing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/services_queue.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/nozzle_offset/alignment_fail_safe.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::procedure_failsafe {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The services module of the test process sends through a queue of its own on the
// silent motion host's socket.
constexpr char kSilentQueue[] = "e2e-deadline-queue";

// The frames passed on, one a line, for a failure's message.
std::string Frames(const faults::SilentMotionHost& host) {
  std::string frames;
  for (const auto& passed : host.PassedOn()) frames += passed.frame + "\n";
  return frames;
}

class DeadlineOnBoard;

// One row: how the run's calls are limited, how the test brings the procedure to the
// call that goes unanswered (or is slow), and what the failure event says (none: the run
// ends as a cancel).
struct Row {
  const char* name;
  svc::CallLimits limits;
  void (*drive)(DeadlineOnBoard&);
  const char* event;
};

// Limits the test outlasts, and limits it waits for.
svc::CallLimits Patient() { return {}; }
svc::CallLimits Short() {
  svc::CallLimits l;
  l.line = 3s;
  l.module_call = 3s;
  return l;
}

// How long the motion host holds the call that the user cancels.
constexpr auto kHeld = 8s;

class DeadlineOnBoard : public e2e::maintenance::ServicesOnBoard, public ::testing::WithParamInterface<Row> {
 public:
  using ServicesOnBoard::Idle;
  using ServicesOnBoard::Press;
  using ServicesOnBoard::PressUntilDone;
  using ServicesOnBoard::StartByTitle;
  using ServicesOnBoard::WaitButton;
  using ServicesOnBoard::WaitForm;
  using ServicesOnBoard::WaitIdle;
  svc::ServicesApiClient& Client() { return client_; }
  faults::SilentMotionHost& Host() { return *silent_->host; }
  faults::HeaterStatesFallSilent::Switch& HeaterStates() { return *heater_states_; }

  // The heat-up of nozzle 1 to `target`, started: the heating page is shown and the
  // target is set at the motion host.
  void StartHeatup(int target) {
    const auto first = client_.StartServiceBySpecialID("nozzle_heatup");
    ASSERT_TRUE(first) << first.error().Message();
    svc::FullForm form = WaitButton("continue");
    Press(form, "input_field:tool_0:" + std::to_string(target));
    form = WaitForm([&](const svc::FullForm& f) {
      return !f.layout.param_fields.empty() && f.layout.param_fields[0].value == svc::ParamValue(std::int32_t{target});
    }, 30s);
    Press(form, "continue");
    ASSERT_TRUE(WaitFor([&] { return world::Target(world::kTool0) == target; }, 30s)) << "nozzle 1 is not heating";
  }
  svc::FullForm Current() { return WaitForm([](const svc::FullForm&) { return true; }, 10s); }
  // Presses the enabled "cancel" of the current form, which must have one.
  void PressCancel() {
    const svc::FullForm form = WaitButton("cancel", 10s);
    Press(form, "cancel");
  }

 protected:
  common::Status StartWorld() override {
    RETURN_IF_ERROR(world_.Start());
    // Its peer's thread may start only now: the private world is entered by a process
    // that has no other thread yet.
    heater_states_ = std::make_shared<faults::HeaterStatesFallSilent::Switch>();
    silent_ = std::make_unique<faults::SilentQueue>(kSilentQueue);
    return common::Ok();
  }
  svc::ServicesModuleOptions Options() override {
    svc::ServicesModuleOptions options;
    options.queue_name = kSilentQueue;
    options.limits = GetParam().limits;
    // The printer's own library, its heater states behind the switch.
    options.library_factory = [sw = heater_states_](const varnod::hwdata::Printer& printer) {
      std::shared_ptr<varnod::modules::gcode_handling::mrdq::MRDQParser> parser =
          varnod::modules::gcode_handling::mrdq::CreateMRDQParser(printer, nullptr);
      auto* lib = parser->GetMrdqActionLib();
      lib->Lib()->HWInteractionAPI = std::make_shared<faults::HeaterStatesFallSilent>(lib->Lib()->HWInteractionAPI, sw);
      return std::shared_ptr<svc::services_base::Library>(parser, lib);
    };
    return options;
  }
  void TearDown() override {
    ServicesOnBoard::TearDown();
    silent_.reset();
    heater_states_.reset();
  }

  static std::string Why() {
    return "\nthe run's events: " + Json(world::ServiceEvents()).dump() + "\nthe server's log: " +
           ReadFile(world::kLog) + "\nthe motion host's log: " + ReadFile("/tmp/mechanic.log");
  }

  std::shared_ptr<faults::HeaterStatesFallSilent::Switch> heater_states_;
  std::unique_ptr<faults::SilentQueue> silent_;
};

// The held call answered after its hold, nothing else sent to the motion host while it
// was held, and the run ended as a cancel within `after` of the answer. A run still going
// then is failed and ended by a fresh "cancel", so the world can be taken down.
void ExpectEndedOnTheAnswer(DeadlineOnBoard& t, std::chrono::milliseconds after) {
  const auto late = [&] {
    const auto held = t.Host().HeldRequest();
    return held && held->answered && std::chrono::steady_clock::now() - *held->answered > after;
  };
  const bool ended = WaitFor([&] { return t.Idle() || late(); }, kHeld + after + 60s) && t.Idle();
  const auto at = std::chrono::steady_clock::now();
  const auto held = t.Host().HeldRequest();
  ASSERT_TRUE(held && held->answered) << "the held call was not answered";
  EXPECT_GE(*held->passed - held->taken, kHeld - 100ms);
  for (const auto& passed : t.Host().PassedWhileHeld()) ADD_FAILURE() << "sent while the call was held: " << passed.frame;
  if (ended) {
    EXPECT_LT(at - *held->answered, after) << "the run went on long after the held call answered";
    return;
  }
  ADD_FAILURE() << "the run did not end within " << std::chrono::duration_cast<std::chrono::seconds>(after).count()
                << " s of the held call's answer: the cancel pressed while it was held was lost";
  ASSERT_TRUE(t.PressUntilDone("cancel")) << "a fresh cancel does not end the run either";
}

// ---- the rows ---------------------------------------------------------------------------

// Nozzle 1 heating to 60 °C; the heater states it watches fall silent.
void HeaterStatesSilentWhileHeating(DeadlineOnBoard& t) {
  ASSERT_NO_FATAL_FAILURE(t.StartHeatup(60));
  t.HeaterStates().silent = true;
}

// Nozzle 1 heating to 60 °C; its new target of 70 °C is taken in and never answered.
void NewTargetNeverAnswered(DeadlineOnBoard& t) {
  ASSERT_NO_FATAL_FAILURE(t.StartHeatup(60));
  t.Host().Swallow("TARGET=70");
  t.Press(t.Current(), "input_field:tool_0:70");
  ASSERT_TRUE(WaitFor([&] { return !t.Host().Swallowed().empty(); }, 30s)) << "the new target was not sent";
}

// Nozzle 1 heating to 200 °C (seconds away: the heating page keeps its "cancel"); the
// heater states fall silent, and the user cancels while the read waits.
void CancelWhileHeaterStatesSilent(DeadlineOnBoard& t) {
  ASSERT_NO_FATAL_FAILURE(t.StartHeatup(200));
  const std::size_t before = t.HeaterStates().peer.Accepted();
  t.HeaterStates().silent = true;
  ASSERT_TRUE(WaitFor([&] { return t.HeaterStates().peer.Accepted() > before; }, 30s)) << "no read waits";
  t.PressCancel();
}

// Nozzle 1 heating to 200 °C; its new target of 210 °C is never answered, and the user
// cancels while the line waits.
void CancelWhileNewTargetNeverAnswered(DeadlineOnBoard& t) {
  ASSERT_NO_FATAL_FAILURE(t.StartHeatup(200));
  t.Host().Swallow("TARGET=210");
  t.Press(t.WaitButton("cancel", 10s), "input_field:tool_0:210");
  ASSERT_TRUE(WaitFor([&] { return !t.Host().Swallowed().empty(); }, 30s)) << "the new target was not sent";
  t.PressCancel();
}

// The position check of the left cleaner homes X and Y first, its "cancel" enabled; the
// motion host holds the homing's first probing move ("homing/probe_xy", which takes no
// G-code lock there, so a line sent beside it would run at once), and the user cancels
// while it is held. The run must wait for the answer, finish the homing and end as a
// cancel within seconds.
void CancelDuringAHeldHoming(DeadlineOnBoard& t) {
  const std::string title = varnod::modules::localization::GetCurrentLocale()->Services.CleanerPositionCheck.ServiceName;
  ASSERT_TRUE(t.StartByTitle(svc::kGroupCleaner, title));
  const svc::FullForm choice = t.WaitButton("cleaner_0", 30s);
  t.Host().Hold("homing/probe_xy", kHeld);
  t.Press(choice, "cleaner_0");
  ASSERT_TRUE(WaitFor([&] { return t.Host().HeldRequest().has_value(); }, 30s)) << "no homing was sent: "
                                                                                 << Frames(t.Host());
  t.PressCancel();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedOnTheAnswer(t, 20s));
}

// The nozzle switch, from nozzle 1 to nozzle 2: its first line selects the tool at the
// head's switch pin.
constexpr char kToolSwitchTitle[] = "Переключение сопел";
constexpr char kSwitching[] = "Переключение...";
constexpr char kToolSelect[] = "SET_PIN PIN=TH0_SW VALUE=1";
constexpr char kPowerOn[] = "SET_PIN PIN=TH0_PWR VALUE=1";
constexpr char kActivate[] = R"(ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\")";  // as the frame quotes it

// "Переключить" pressed, the motion host holds the switch's tool select, and the user
// presses "cancel" on the page "Переключение..." (where it stays enabled) while it is
// held. The switch must finish and the run end within seconds of the line's answer. The
// run sets its page anew after the switch before it looks at the answers; the press used
// to be an answer to an old form by then, and the page waited as if nothing was pressed.
void CancelDuringAHeldToolSwitch(DeadlineOnBoard& t) {
  ASSERT_TRUE(t.StartByTitle(svc::kGroupDiagnostic, kToolSwitchTitle));
  const svc::FullForm page = t.WaitButton("continue", 30s);
  t.Host().Hold(kToolSelect, kHeld);
  t.Press(page, "continue");
  ASSERT_TRUE(WaitFor([&] { return t.Host().HeldRequest().has_value(); }, 30s)) << "no tool select was sent: "
                                                                                 << Frames(t.Host());
  const svc::FullForm switching = t.WaitForm([](const svc::FullForm& f) {
    bool cancel = false, busy = false;
    for (const svc::Button& b : f.buttons) {
      cancel = cancel || (b.id == "cancel" && !b.disabled);
      busy = busy || (b.id == "continue" && b.label == kSwitching && b.disabled);
    }
    return cancel && busy;
  }, 10s);
  t.Press(switching, "cancel");
  ASSERT_FALSE(t.Host().HeldRequest()->passed.has_value()) << "the cancel came after the hold";
  ASSERT_NO_FATAL_FAILURE(ExpectEndedOnTheAnswer(t, 10s));
  // The switch was played to its end, not cut at the cancel: the head's power back on
  // and nozzle 2 activated after the tool select's answer.
  const auto answered = *t.Host().HeldRequest()->answered;
  for (const std::string& line : {std::string(kPowerOn), std::string(kActivate)}) {
    const auto passed = t.Host().PassedOn();
    EXPECT_TRUE(std::any_of(passed.begin(), passed.end(), [&](const faults::SilentMotionHost::Passed& p) {
      return p.at > answered && p.frame.find(line) != std::string::npos;
    })) << "the switch did not end with " << line << ":\n" << Frames(t.Host());
  }
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"NozzleHeatup_HeaterStatesNeverAnswer", Short(), HeaterStatesSilentWhileHeating,
     "no answer before the call's deadline"},
    {"NozzleHeatup_MotionHostNeverAnswersTheNewTarget", Short(), NewTargetNeverAnswered,
     "the motion host did not answer within 3 s: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=70"},
    {"NozzleHeatup_CancelWhileTheHeaterStatesNeverAnswer", Short(), CancelWhileHeaterStatesSilent,
     "no answer before the call's deadline"},
    {"NozzleHeatup_CancelWhileTheMotionHostNeverAnswers", Short(), CancelWhileNewTargetNeverAnswered,
     "the motion host did not answer within 3 s: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=210"},
    {"CleanerCheck_CancelDuringAHeldHoming", Patient(), CancelDuringAHeldHoming, nullptr},
    {"ToolSwitch_CancelDuringAHeldSwitch", Patient(), CancelDuringAHeldToolSwitch, nullptr},
};

TEST_P(DeadlineOnBoard, LeavesThePrinterAsBefore) {
  const Row& row = GetParam();
  MirrorToolProfiles();
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  const std::size_t failures_before = faults::FailureEvents().size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(row.drive(*this)) << Why();

  // Well within the patient limits: only the short limit or the answer ends the call.
  ASSERT_TRUE(WaitIdle(60s)) << "the run did not end" << Why();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  const auto next_start = [this](std::string* why) {
    heater_states_->silent = false;  // the next run's library reads its heaters
    return faults::NextStartWorks(client_, why);
  };
  if (row.event != nullptr) {
    faults::ExpectCleanFailure(world_, before, failures_before, row.event, next_start, Why());
    return;
  }
  // A cancel: no failure at all, the printer as before, the queue free.
  EXPECT_EQ(faults::WaitBack(world_, before), "") << Why();
  EXPECT_EQ(faults::FailureEvents().size(), failures_before) << Why();
  std::string why;
  EXPECT_TRUE(next_start(&why)) << why << Why();
  EXPECT_EQ(faults::FailureEvents().size(), failures_before) << "the next run failed" << Why();
}

INSTANTIATE_TEST_SUITE_P(Matrix, DeadlineOnBoard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- a homing of X, Y and Z cancelled while the motion host holds it ----------------------

// The experimental nozzle alignment's measuring page offers "cancel" while the run homes
// the axes that are not homed. Its template print here is a stand-in that leaves the
// printer as it found it, cold and unhomed, so that homing takes X, Y and Z with both
// nozzles off, and warms them to 80 °C for the Z probing.
constexpr char kColdTemplate[] = "G4 P100\n";

// The user's speed mode for these runs: the fast one, whose limits and driver modes
// differ from those the homing runs at (the standard mode's are the homing's own).
constexpr varnod::storage::SpeedMode kFast{2};
constexpr double kFastAccel = 7000;
constexpr double kFastCruise = 0.7;  // type 14's
constexpr double kVelocity = 500;    // every speed mode's, the homing's too
// The drivers the speed modes set: the axes' and the head's extruder stepper.
const char* const kModeDrivers[] = {"stepper_x", "stepper_y", "stepper_z", "shared_extruder_stepper"};

class CancelledHomingWithZ : public e2e::calibration_runs::AlignmentFailSafe {
 protected:
  CancelledHomingWithZ()
      : AlignmentFailSafe(world::ProbedType14(), kColdTemplate, e2e::calibration_runs::StallConfig) {}

  common::Status StartWorld() override {
    RETURN_IF_ERROR(AlignmentFailSafe::StartWorld());
    silent_ = std::make_unique<faults::SilentQueue>(kSilentQueue);
    return common::Ok();
  }
  svc::ServicesModuleOptions Options() override {
    svc::ServicesModuleOptions options = AlignmentFailSafe::Options();
    options.queue_name = kSilentQueue;
    return options;
  }
  // The procedures read the user's mode from the test process's settings store, inside
  // the private world; it outlives the test, so the mode found there goes back.
  void SetUp() override {
    AlignmentFailSafe::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto mode = varnod::storage::SharedStorage().GetSpeedModeState()) speed_mode_before_ = *mode;
    ASSERT_TRUE(varnod::storage::SharedStorage().SetSpeedModeState(kFast));
    mode_set_ = true;
  }
  void TearDown() override {
    if (mode_set_) (void)varnod::storage::SharedStorage().SetSpeedModeState(speed_mode_before_);
    AlignmentFailSafe::TearDown();
    silent_.reset();
  }
  faults::SilentMotionHost& Host() { return *silent_->host; }

  // The value in the last line passed on between `from` and `to` that holds `what`: the
  // text after it up to a blank or a quote; empty when no such line was passed on.
  std::string LastBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
                          const std::string& what) {
    std::string value;
    for (const auto& passed : Host().PassedOn()) {
      const std::size_t at = passed.frame.find(what);
      if (passed.at <= from || passed.at >= to || at == std::string::npos) continue;
      const std::size_t start = at + what.size();
      value = passed.frame.substr(start, passed.frame.find_first_of(" \"", start) - start);
    }
    return value;
  }

  std::unique_ptr<faults::SilentQueue> silent_;
  varnod::storage::SpeedMode speed_mode_before_{1};
  bool mode_set_ = false;
};

// The user cancels while the homing's first probing move is held. The homing stopped
// after its X and Y, and its closing steps went unplayed: the printer stayed at the
// homing's acceleration and driver modes until the next homing or print, and the
// nozzles it had warmed were left to the run's end steps.
TEST_F(CancelledHomingWithZ, ExperimentalAlignment_LeavesTheUsersSpeedModeAndNoPrewarm) {
  const faults::HeatAndFan before = ReadAll();
  for (const char* nozzle : {"extruder tool_0", "extruder tool_1"}) {
    ASSERT_TRUE(before.targets.contains(nozzle) && before.targets.at(nozzle) == 0) << faults::Text(before);
  }
  const std::size_t failures_before = faults::FailureEvents().size();
  Host().Hold("homing/probe_xy", kHeld);
  ASSERT_NO_FATAL_FAILURE(StartToThePrint(Alignment::kExperimental));
  ASSERT_TRUE(WaitFor([&] { return Host().HeldRequest().has_value(); }, 120s))
      << "no homing was sent: " << Frames(Host()) << ServerLog();
  const svc::FullForm measuring = WaitButton("cancel", 10s);
  EXPECT_EQ(measuring.layout.subtitle, e2e::calibration_runs::Text().MeasuringPleaseWait.Title);
  Press(measuring, "cancel");
  ASSERT_FALSE(Host().HeldRequest()->passed.has_value()) << "the cancel came after the hold";

  ASSERT_TRUE(WaitIdle(120s)) << "the run did not end" << ServerLog();
  const auto held = Host().HeldRequest();
  ASSERT_TRUE(held && held->answered) << "the homing was not answered";
  for (const auto& passed : Host().PassedWhileHeld()) ADD_FAILURE() << "sent while the homing was held: " << passed.frame;
  // A homing of Z: it warmed both nozzles for its probing before its first move.
  for (const char* nozzle : {"tool_0", "tool_1"}) {
    EXPECT_EQ(LastBetween({}, held->taken, "SET_HEATER_TEMPERATURE HEATER=" + std::string(nozzle) + " TARGET="), "80")
        << "no pre-warm of " << nozzle << ":\n" << Frames(Host());
  }

  // The motion host runs at the user's mode again.
  const Json head = world::Toolhead();
  EXPECT_EQ(head.value("max_accel", 0.0), kFastAccel) << head.dump();
  EXPECT_NEAR(head.value("minimum_cruise_ratio", 0.0), kFastCruise, 1e-6) << head.dump();
  EXPECT_EQ(head.value("max_velocity", 0.0), kVelocity) << head.dump();
  // Its drivers too: the fast mode takes them out of StealthChop, which the homing had
  // them in at every speed.
  std::string drivers;
  for (const char* driver : kModeDrivers) {
    const std::string last = LastBetween(*held->answered, std::chrono::steady_clock::time_point::max(),
                                         "SET_TMC_FIELD STEPPER=" + std::string(driver) + " FIELD=tpwmthrs VELOCITY=");
    if (last != "0") drivers += std::string(driver) + " at \"" + last + "\"; ";
  }
  EXPECT_EQ(drivers, "") << "the drivers' mode after the homing's answer; the lines passed on:\n" << Frames(Host());
  // No nozzle left at the pre-warm, nothing else left raised, no failure.
  EXPECT_EQ(faults::WaitBack(world_, before), "") << ServerLog();
  EXPECT_EQ(faults::FailureEvents().size(), failures_before) << Json(faults::FailureEvents()).dump();
  std::string why;
  EXPECT_TRUE(faults::NextStartWorks(client_, &why)) << why << ServerLog();
  EXPECT_EQ(faults::FailureEvents().size(), failures_before) << "the next run failed";
}

}  // namespace
}  // namespace e2e::procedure_failsafe
