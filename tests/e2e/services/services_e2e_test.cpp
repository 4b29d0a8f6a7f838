// Service procedures end to end. The printer server runs in a private world on the real
// zelto, which drives a simulated board whose heaters are thermal plants (printer type
// 14: two nozzles on one head, the bed, the chamber). The services module runs in the
// test process with a procedure of the test's own and reaches the server's modules as
// the server's own services module does: through the module resolver, the G-code queue
// taken for "services", the motion-host state, the bed heat manager, the playback and
// the event log. The procedure heats tool 0 through the shared heat-up, homes what is not
// homed, parks the head and is answered over the form stream.
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/services_module.h"
#include "server/modules/table_heat_manager/api_client/table_heat_manager_api_client.h"
#include "tests/e2e/services/printer_world.h"

namespace {

using namespace e2e::services;
namespace world = e2e::services;
using common::Json;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace commands = varnod::modules::services::commands;

// A procedure of the test: `body` runs on a fresh tracker.
class Procedure : public svc::IService, public svc::IServiceWithSpecialID, public svc::IServiceAvailableDuringPause {
 public:
  using Body = std::function<void(svc::ServiceUiTracker&, svc::services_base::Library*)>;
  Procedure(std::string id, Body body) : id_(std::move(id)), body_(std::move(body)) {}
  std::shared_ptr<svc::ServiceUiTracker> GetServiceUiTracker() override { return std::atomic_load(&tracker_); }
  std::string GetTitle(const varnod::modules::localization::Localization&) override { return "E2E " + id_; }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return id_; }
  bool IsAvailableDuringPause() override { return true; }
  void Start(svc::services_base::Library* lib) override {
    auto tracker = svc::NewServiceUiTracker();
    std::atomic_store(&tracker_, tracker);
    body_(*tracker, lib);
  }

 private:
  std::string id_;
  Body body_;
  std::shared_ptr<svc::ServiceUiTracker> tracker_;
};

svc::Layout Page(const std::string& title) {
  svc::Layout l;
  l.type = svc::LayoutTemperature;
  l.title = title;
  return l;
}

// Heat, home, park, each step behind a page that the user answers.
void HeatHomePark(svc::ServiceUiTracker& tracker, svc::services_base::Library* lib) {
  tracker.SetFullForm(Page("start"), {{"<home>", false, "cancel"}, {"Go", false, "continue"}});
  if (tracker.WaitUserPressButton().id == "cancel") return;
  tracker.SetFullForm(Page("heating"), {{"<home>", false, "cancel"}});
  tracker.SetStagesAmount(2);
  if (commands::HeatUpOrCancel(lib, tracker, kTool0, kHeatTarget, false)) return;
  tracker.ProgressOneStage();
  // The printer's own G28 for what is not homed; nothing under a paused print.
  auto homing = commands::OptionalHoming(lib, {true, true, true});
  if (!homing) common::PanicWith(homing.error().Message());
  if (commands::ExecOrCancel(lib, tracker, std::move(*homing)).cancelled) return;
  commands::ServiceToolheadParking(lib);
  (void)lib->Lib()->AwaitMoveFinish()();
  tracker.SetFullForm(Page("done"), {{"Finish", false, "finish"}});
  tracker.WaitUserPressButton();
}

class ServicesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = world_.Start();
    ASSERT_TRUE(started) << started.error().Message();

    svc::ServicesModuleOptions options;
    options.extra = {{"e2e", std::nullopt, std::make_shared<Procedure>("e2e-heat", HeatHomePark)},
                     {"e2e", std::nullopt,
                      std::make_shared<Procedure>("e2e-refused", [](svc::ServiceUiTracker& t, svc::services_base::Library* lib) {
                        t.SetFullForm(Page("refused"), {{"<home>", false, "cancel"}});
                        // The axes are not homed: the motion host refuses the move.
                        (void)lib->Lib()->GCodeQueue->SendLine("G0 X5000 F3000");
                      })}};
    options.queue_name = kQueueName;
    module_ = std::make_shared<svc::ServicesModule>(std::move(options));
    varnod::env::Environment env;
    env.Printer = world::ProbedType14();
    printer_ = env.Printer;
    module_->Start(kServicesPort, env);
    client_.port = kServicesPort;
    ASSERT_TRUE(WaitFor([this] { return client_.GetStatus().has_value(); }, 10s));
  }

  void TearDown() override {
    module_.reset();
    world_.Stop();
  }

  // Reads forms from the stream until one has the button `id`, and presses it.
  void Press(svc::ServicesStream& stream, const std::string& id) {
    for (int i = 0; i < 2000; ++i) {
      auto form = stream.ReadForm();
      ASSERT_TRUE(form) << form.error().Message();
      for (const svc::Button& b : form->buttons) {
        if (b.id == id) {
          ASSERT_TRUE(stream.SendInteraction(id, form->id));
          return;
        }
      }
    }
    FAIL() << "no form with " << id;
  }
  bool Idle() { return WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 120s); }

  // Runs "e2e-heat" to its end, answered over the stream.
  void RunHeatHomePark() {
    auto first = client_.StartServiceBySpecialID("e2e-heat");
    ASSERT_TRUE(first) << first.error().Message();
    auto stream = svc::DialServicesStream("127.0.0.1", kServicesPort, 10s);
    ASSERT_TRUE(stream) << stream.error().Message();
    ASSERT_NO_FATAL_FAILURE(Press(**stream, "continue"));
    ASSERT_NO_FATAL_FAILURE(Press(**stream, "finish")) << ReadFile("/tmp/mechanic.log").substr(0, 20000);
    ASSERT_TRUE(Idle());
  }

  world::PrinterWorld world_;
  std::shared_ptr<svc::ServicesModule> module_;
  svc::ServicesApiClient client_;
  varnod::hwdata::Printer printer_;
};

TEST_F(ServicesE2E, AProcedureHeatsHomesParksIsAnsweredOverTheStreamAndEnds) {
  ASSERT_EQ(Toolhead().value("homed_axes", "?"), "") << "the world starts with nothing homed";
  ASSERT_NO_FATAL_FAILURE(RunHeatHomePark());
  const Json heaters = Heaters();
  EXPECT_GT(heaters[kTool0].value("temperature", 0.0), kHeatTarget - commands::kHeatUpTolerance - 10)
      << "the heat-up waited for the plant: " << heaters.dump();
  EXPECT_TRUE(WaitFor([] { return Target(kTool0) == 0; }, 10s))
      << "no preheat: the heaters are off after the procedure: " << Heaters().dump();
  // Homed by the procedure's G28, then parked: the head ended below the standby height
  // (2 mm above the probed bed), so the parking took Z up as well.
  const Json head = Toolhead();
  ASSERT_TRUE(head.contains("position")) << head.dump();
  EXPECT_EQ(head.value("homed_axes", ""), "xyz") << head.dump();
  EXPECT_DOUBLE_EQ(head["position"][0].get<double>(), printer_.StandbyPosition.X) << head.dump();
  EXPECT_DOUBLE_EQ(head["position"][1].get<double>(), printer_.StandbyPosition.Y) << head.dump();
  EXPECT_DOUBLE_EQ(head["position"][2].get<double>(), printer_.StandbyPosition.Z) << head.dump();
  EXPECT_TRUE(HasEvent(svc::kEventServiceStarted));
  EXPECT_FALSE(HasEvent(svc::kEventServiceFailed));
}

TEST_F(ServicesE2E, DuringAPausedPrintThePrintsTargetsAndPositionStay) {
  std::string job = "SET_KINEMATIC_POSITION X=50 Y=50 Z=7\nM104 S80\nM140 S40\n";
  for (int i = 0; i < 3000; ++i) job += std::string("G1 X") + (i % 2 ? "50" : "51") + " F600\n";
  e2e::WriteFile("/storage/jobs/paused.gcode", job);
  const auto [code, reply] = Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/paused.gcode"}}.dump());
  ASSERT_EQ(code, 200) << reply.dump(-1, ' ', true, Json::error_handler_t::replace);
  // The bed heat manager brings the bed up in stages: its target on the motion host is
  // its own, above the job's 40.
  ASSERT_TRUE(WaitFor([] { return Target(kTool0) == 80 && Target("heater_bed") > 0; }, 60s)) << Heaters().dump();
  ASSERT_EQ(Call(kPlayer, "PUT", "/pause").first, 200);
  ASSERT_TRUE(WaitFor([] { return Call(kPlayer, "POST", "/").second.value("is_paused", false); }, 60s));
  varnod::modules::table_heat_manager::TableHeatManagerApiClient bed;
  bed.Resolve();
  const auto bed_before = bed.GetState();
  ASSERT_TRUE(bed_before) << bed_before.error().Message();
  ASSERT_EQ(bed_before->UserRequestedTarget, 40);
  const Json before = Toolhead();
  ASSERT_TRUE(before.contains("position")) << before.dump();

  ASSERT_NO_FATAL_FAILURE(RunHeatHomePark());
  // The procedure heated tool 0 to its own target; the runner gave the print its 80
  // back, and the bed heat manager's requested 40 with it.
  EXPECT_TRUE(WaitFor([] { return Target(kTool0) == 80; }, 10s)) << Heaters().dump();
  const auto bed_after = bed.GetState();
  ASSERT_TRUE(bed_after) << bed_after.error().Message();
  EXPECT_EQ(bed_after->UserRequestedTarget, 40);
  EXPECT_GT(Target("heater_bed"), 0) << "the bed of the paused print stays heated: " << Heaters().dump();
  // The print had homed: the procedure's optional homing found nothing to do. The
  // pause took the head to the standby X and Y (and lifted it); the procedure's parking
  // goes to the standby X and Y during a paused print too and spares Z (the part's
  // height), so the head is where the pause left it.
  EXPECT_DOUBLE_EQ(before["position"][0].get<double>(), printer_.StandbyPosition.X) << before.dump();
  EXPECT_DOUBLE_EQ(before["position"][1].get<double>(), printer_.StandbyPosition.Y) << before.dump();
  const Json after = Toolhead();
  EXPECT_EQ(after.value("homed_axes", ""), "xyz") << after.dump();
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_DOUBLE_EQ(after["position"][axis].get<double>(), before["position"][axis].get<double>())
        << "axis " << axis << ": " << after.dump() << " paused at " << before.dump();
  }
  EXPECT_TRUE(Call(kPlayer, "POST", "/").second.value("is_paused", false)) << "the print is still paused";
  (void)Call(kPlayer, "PUT", "/cancel");
}

TEST_F(ServicesE2E, ARefusedLineFailsTheProcedureAndTheNextStartGetsTheQueue) {
  varnod::modframe::testing::LogCapture log;
  ASSERT_TRUE(client_.StartServiceBySpecialID("e2e-refused"));
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(WaitFor([] { return HasEvent(svc::kEventServiceFailed); }, 10s));
  bool described = false;
  for (const Json& e : ServiceEvents()) {
    if (e.value("code", 0u) == svc::kEventServiceFailed) {
      described = e.value("additional_data", "").find("Must home axis first") != std::string::npos;
    }
  }
  EXPECT_TRUE(described) << Json(ServiceEvents()).dump();
  EXPECT_TRUE(WaitFor([&] { return log.Text().find("Stack Trace:\n") != std::string::npos; }, 10s)) << log.Text();
  EXPECT_NE(log.Text().find("Error in service"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(RunHeatHomePark());
}

}  // namespace
