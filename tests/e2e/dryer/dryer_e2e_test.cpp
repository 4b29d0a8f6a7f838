// The chamber dryer end to end on printer type 14: the services module of the test
// process beside the real printer server and its modules, on the real zelto against the
// simulated board (the maintenance world: the services world with the chamber's fans).
// The dryer stands in its catalogue slot counting on a clock the test moves, so an hour
// of drying passes in a step while the board's bed and chamber plants heat for real.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/dryer/dryer.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/support/procedure_faults.h"

namespace e2e::maintenance {
namespace {

namespace dryer = varnod::modules::services::dryer;

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
// The board's sensor pins of the bed's and the chamber's plants.
constexpr char kBedSensor[] = "PC1";
constexpr char kChamberSensor[] = "PC3";
// The dryer's place in the main menu's group.
constexpr std::size_t kDryerSlot = 4;

double PlantTemperature(SimBoard& board, const std::string& sensor_pin) {
  const std::string reply = board.Control("thermal query " + sensor_pin);
  const std::size_t at = reply.find("temp=");
  return at == std::string::npos ? std::nan("") : std::stod(reply.substr(at + 5));
}

class DryerE2E : public ServicesOnBoard {
 protected:
  // The services world's module, with the dryer on the test's clock in its slot.
  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = world_.Start();
    ASSERT_TRUE(started) << started.error().Message();
    svc::ServicesModuleOptions options;
    options.queue_name = world::kQueueName;
    options.extra.push_back({svc::kGroupRoot, kDryerSlot, dryer_});
    module_ = std::make_shared<svc::ServicesModule>(std::move(options));
    varnod::env::Environment env;
    env.Printer = printer_;
    module_->Start(world::kServicesPort, env);
    client_.port = world::kServicesPort;
    ASSERT_TRUE(WaitFor([this] { return client_.GetStatus().has_value(); }, 10s));
    // The axes homed by declaring where they are, the bed near its drying height.
    ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=300"}})
                    .contains("result"));
  }

  // Through the value pages (60 °C, one hour) to the first page of the countdown.
  svc::FullForm StartDrying() {
    if (!StartByTitle(svc::kGroupRoot, "Сушка материала")) return {};
    Press(WaitSubtitle("Установка температуры"), "continue");
    svc::FullForm hours = WaitSubtitle("Установка времени");
    for (int h = 3; h > 1; --h) {
      Press(hours, "-1");
      hours = WaitForm([&](const svc::FullForm& f) {
        return f.layout.subtitle == "Установка времени" && f.layout.widget_data.value("current_adjust", 0) == h - 1;
      }, 30s, "hours");
    }
    Press(hours, "continue");
    return WaitSubtitle("Сушка", 180s);
  }
  // The countdown has begun its next sleep (the page of the next second is set).
  void Tick(std::chrono::seconds d = 1s) {
    const long before = clock_.SleepsBegun();
    clock_.Advance(d);
    EXPECT_TRUE(WaitFor([&] { return clock_.SleepsBegun() > before || Idle(); }, 30s));
  }

  common::FakeClock clock_;
  std::shared_ptr<dryer::ChamberDryer> dryer_ = std::make_shared<dryer::ChamberDryer>(clock_);
};

TEST_F(DryerE2E, HeatsTheBedAndChamberPlantsAndSwitchesThemOffWhenTheTimeIsUp) {
  const svc::FullForm page = StartDrying();
  ASSERT_EQ(page.layout.description, "Осталось сушить: 1 ч. 0 м. 0 с.");
  const Json head = world::Toolhead();
  ASSERT_TRUE(head.contains("position")) << head.dump();
  EXPECT_NEAR(head["position"][0].get<double>(), printer_.StandbyPosition.X, 1e-6) << head.dump();
  EXPECT_NEAR(head["position"][1].get<double>(), printer_.StandbyPosition.Y, 1e-6) << head.dump();
  EXPECT_NEAR(head["position"][2].get<double>(), printer_.BedPositions.Middle, 1e-6) << "a tall printer's bed goes to the middle";

  EXPECT_TRUE(WaitFor([] { return world::Target(kChamber) == 60; }, 30s)) << "chamber target " << world::Target(kChamber);
  EXPECT_TRUE(WaitFor([] { return world::Target(kBed) > 0; }, 30s)) << "bed target " << world::Target(kBed);
  EXPECT_TRUE(WaitFor([&] { return PlantTemperature(world_.Board(), kChamberSensor) > 35; }, 120s))
      << "the chamber plant heats: " << world_.Board().Control(std::string("thermal query ") + kChamberSensor);
  EXPECT_TRUE(WaitFor([&] { return PlantTemperature(world_.Board(), kBedSensor) > 35; }, 120s))
      << "the bed plant heats: " << world_.Board().Control(std::string("thermal query ") + kBedSensor);
  EXPECT_TRUE(WaitFor([&] { return world_.Pin(kRecirculationFan) && std::abs(world_.Pin(kRecirculationFan)->second - 0.4) < 0.01; }, 30s))
      << world_.Board().Control(std::string("query pin ") + kRecirculationFan);
  EXPECT_TRUE(WaitFor([&] { return world_.Pin(kIntakeFan) && std::abs(world_.Pin(kIntakeFan)->second - 0.1) < 0.01; }, 30s))
      << world_.Board().Control(std::string("query pin ") + kIntakeFan);

  Tick(3600s);
  ASSERT_TRUE(WaitIdle(120s)) << "the drying ends when its hour is up";
  EXPECT_TRUE(WaitFor([] { return world::Target(kChamber) == 0 && world::Target(kBed) == 0; }, 30s))
      << "bed " << world::Target(kBed) << ", chamber " << world::Target(kChamber);
  EXPECT_TRUE(WaitFor([&] { return world_.Pin(kRecirculationFan) && world_.Pin(kRecirculationFan)->second == 0; }, 30s))
      << "the end-of-job actions stop the chamber's fans";
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

// The touchscreen shows the countdown's page a moment after the server set it; a cancel
// pressed on the page of the second before still stops the drying.
TEST_F(DryerE2E, ACancelOnThePageOfTheSecondBeforeStopsTheDrying) {
  const svc::FullForm seen = StartDrying();
  ASSERT_FALSE(seen.buttons.empty());
  EXPECT_TRUE(WaitFor([] { return world::Target(kChamber) == 60; }, 30s));
  Tick();
  const svc::FullForm now = WaitForm([&](const svc::FullForm& f) { return f.id > seen.id; }, 30s, "the next second");
  EXPECT_EQ(now.layout.description, "Осталось сушить: 0 ч. 59 м. 59 с.");
  Press(seen, "cancel");
  Tick();
  ASSERT_TRUE(WaitIdle(120s)) << "the cancel was dropped";
  EXPECT_TRUE(WaitFor([] { return world::Target(kChamber) == 0 && world::Target(kBed) == 0; }, 30s))
      << "bed " << world::Target(kBed) << ", chamber " << world::Target(kChamber);
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed));
}

// A motion host that restarts under the drying (as after a heater fault and a restart
// from the panic page) comes back with every target at 0: the countdown notices within
// seconds and ends with a failure that says the drying stopped, instead of counting down
// hours with the heaters off.
TEST_F(DryerE2E, AMotionHostRestartEndsTheDryingWithAFailure) {
  const std::size_t failures_before = e2e::faults::FailureEvents().size();
  ASSERT_EQ(StartDrying().layout.description, "Осталось сушить: 1 ч. 0 м. 0 с.");
  ASSERT_TRUE(WaitFor([] { return world::Target(kChamber) == 60; }, 30s));
  for (int i = 0; i < 6; ++i) Tick();
  ASSERT_FALSE(Idle()) << "a drying that goes well is not stopped";

  std::string why;
  ASSERT_TRUE(e2e::faults::RestartMotionHost(&why)) << why;
  // Nothing the drying set reaches the restarted motion host: the bed heat manager, which
  // looks every 500 ms, does not send its stage target again. It used to, a second after
  // the motion host came back, and the bed heated until the drying noticed and failed.
  // The heaters read empty until the state module has the new host: the look starts once
  // it has, so a target sent at the reconnection is seen.
  ASSERT_TRUE(WaitFor([] { return world::Heaters().contains(kBed); }, 30s))
      << "the restarted host's heaters never came: " << world::Heaters().dump();
  EXPECT_FALSE(WaitFor([] {
    const Json heaters = world::Heaters();
    return heaters.contains(kBed) && heaters[kBed].value("target", 0.0) > 0;
  }, 3s)) << "the bed heats again on the restarted host: " << world::Heaters().dump();
  // Each look waits for its answers; a few of the countdown's seconds cover them.
  for (int i = 0; i < 60 && !Idle(); ++i) Tick();
  ASSERT_TRUE(WaitIdle(120s)) << "the countdown went on with the heaters off";
  const std::vector<Json> failures = e2e::faults::FailureEvents();
  ASSERT_EQ(failures.size(), failures_before + 1) << Json(failures).dump();
  EXPECT_NE(failures.back().value("additional_data", "").find("Сушка прервана: "), std::string::npos)
      << failures.back().dump();
  // The end steps' switch-off got through to the restarted motion host.
  EXPECT_EQ(failures.back().value("additional_data", "").find("cannot turn off heaters"), std::string::npos)
      << failures.back().dump();
  EXPECT_TRUE(WaitFor([] { return world::Target(kChamber) == 0 && world::Target(kBed) == 0; }, 30s))
      << "bed " << world::Target(kBed) << ", chamber " << world::Target(kChamber);
}

}  // namespace
}  // namespace e2e::maintenance
