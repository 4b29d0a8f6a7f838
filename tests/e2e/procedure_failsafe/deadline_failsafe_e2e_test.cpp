// A heated procedure whose call is never answered, end to end on the real zelto against
// the simulated board: the nozzle heat-up, its nozzle hot or heating, meets a heater-state
// module that falls silent, or a motion host that takes its next target in and never
// answers it (the peers of tests/e2e/support/procedure_faults.h). The run must end at
// the call's limit, whether or not the user pressed "cancel" while the call waited; and
// then leave every heater and fan as before within 5 s, record one failure event naming
// the call, and let the next start work.
//
// And a call that is only slow: the cleaner position check's homing, held at the motion
// host for seconds while the user presses "cancel". The cancel ends no call on its way:
// nothing else reaches the motion host until the homing has answered, and then the run
// ends as a cancel, without a failure event, its end steps after the homing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "common/json.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/services_queue.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "tests/e2e/maintenance/maintenance_world.h"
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

// How long the motion host holds the homing that the user cancels.
constexpr auto kHomingHeld = 8s;

class DeadlineOnBoard : public e2e::maintenance::ServicesOnBoard, public ::testing::WithParamInterface<Row> {
 public:
  using ServicesOnBoard::Press;
  using ServicesOnBoard::StartByTitle;
  using ServicesOnBoard::WaitButton;
  using ServicesOnBoard::WaitForm;
  using ServicesOnBoard::WaitIdle;
  svc::ServicesApiClient& Client() { return client_; }
  faults::SilentMotionHost& Host() { return *host_; }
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
    host_ = std::make_unique<faults::SilentMotionHost>();
    queue_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(kSilentQueue);
    varnod::env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host_->Path();
    queue_->Start(0, env);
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
    queue_.reset();
    host_.reset();
    heater_states_.reset();
  }

  static std::string Why() {
    return "\nthe run's events: " + Json(world::ServiceEvents()).dump() + "\nthe server's log: " +
           ReadFile(world::kLog) + "\nthe motion host's log: " + ReadFile("/tmp/mechanic.log");
  }

  std::shared_ptr<faults::HeaterStatesFallSilent::Switch> heater_states_;
  std::unique_ptr<faults::SilentMotionHost> host_;
  std::shared_ptr<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue> queue_;
};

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
  t.Host().Hold("homing/probe_xy", kHomingHeld);
  t.Press(choice, "cleaner_0");
  ASSERT_TRUE(WaitFor([&] { return t.Host().HeldRequest().has_value(); }, 30s)) << "no homing was sent: " << [&] {
    std::string frames;
    for (const auto& passed : t.Host().PassedOn()) frames += passed.frame + "\n";
    return frames;
  }();
  t.PressCancel();

  ASSERT_TRUE(t.WaitIdle(120s)) << "the run did not end";
  const auto ended = std::chrono::steady_clock::now();
  const auto held = t.Host().HeldRequest();
  ASSERT_TRUE(held && held->answered) << "the homing was not answered";
  EXPECT_GE(*held->passed - held->taken, kHomingHeld - 100ms);
  EXPECT_LT(ended - *held->answered, 20s) << "the run went on long after the homing answered";
  for (const auto& passed : t.Host().PassedOn()) {
    EXPECT_FALSE(passed.at > held->taken && passed.at < *held->answered)
        << "sent while the homing was on its way: " << passed.frame;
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

}  // namespace
}  // namespace e2e::procedure_failsafe
