// A heated procedure whose call is never answered, end to end on the real zelto against
// the simulated board: the nozzle heat-up, its nozzle hot or heating, meets a heater-state
// module that falls silent, or a motion host that takes its next target in and never
// answers it (the peers of tests/e2e/support/procedure_faults.h). The run must end at
// the call's limit, or, when the user presses "cancel" while the call waits, at once
// after the cancel's grace; and then leave every heater and fan as before within 5 s,
// record one failure event naming the call, and let the next start work.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "common/json.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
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

// One row: how the run's calls are limited, how the test brings the heat-up to the call
// that goes unanswered, and what the failure event says.
struct Row {
  const char* name;
  svc::CallLimits limits;
  void (*drive)(DeadlineOnBoard&);
  const char* event;
};

// Limits the test outlasts (a call ends only by a cancel) and limits it waits for.
svc::CallLimits Patient() {
  svc::CallLimits l;
  l.cancel_grace = 500ms;
  return l;
}
svc::CallLimits Short() {
  svc::CallLimits l = Patient();
  l.line = 3s;
  l.module_call = 3s;
  return l;
}

class DeadlineOnBoard : public e2e::maintenance::ServicesOnBoard, public ::testing::WithParamInterface<Row> {
 public:
  using ServicesOnBoard::Press;
  using ServicesOnBoard::WaitButton;
  using ServicesOnBoard::WaitForm;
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

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"NozzleHeatup_HeaterStatesNeverAnswer", Short(), HeaterStatesSilentWhileHeating,
     "no answer before the call's deadline"},
    {"NozzleHeatup_MotionHostNeverAnswersTheNewTarget", Short(), NewTargetNeverAnswered,
     "the motion host did not answer within 3 s: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=70"},
    {"NozzleHeatup_CancelWhileTheHeaterStatesNeverAnswer", Patient(), CancelWhileHeaterStatesSilent,
     "interrupted while waiting for the answer"},
    {"NozzleHeatup_CancelWhileTheMotionHostNeverAnswers", Patient(), CancelWhileNewTargetNeverAnswered,
     "stopped waiting for the motion host's answer: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=210"},
};

TEST_P(DeadlineOnBoard, LeavesThePrinterAsBefore) {
  const Row& row = GetParam();
  MirrorToolProfiles();
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  const std::size_t failures_before = faults::FailureEvents().size();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(row.drive(*this)) << Why();

  // Well within the patient limits: only the cancel or the short limit ends the call.
  ASSERT_TRUE(WaitIdle(60s)) << "the run did not end" << Why();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  faults::ExpectCleanFailure(world_, before, failures_before, row.event,
                             [this](std::string* why) {
                               heater_states_->silent = false;  // the next run's library reads its heaters
                               return faults::NextStartWorks(client_, why);
                             },
                             Why());
}

INSTANTIATE_TEST_SUITE_P(Matrix, DeadlineOnBoard, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e::procedure_failsafe
