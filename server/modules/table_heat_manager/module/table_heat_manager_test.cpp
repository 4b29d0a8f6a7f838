#include "server/modules/table_heat_manager/module/table_heat_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <thread>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/hw_interaction/testing/motion_host_stand_in.h"
#include "server/modules/table_heat_manager/api_client/table_heat_manager_api_client.h"
#include "server/modules/table_heat_manager/module/bed_model.h"

namespace varnod::modules::table_heat_manager {
namespace {

using namespace std::chrono_literals;
using common::Json;
using hw_interaction::HeaterData;

hwdata::Printer Modelled() { return hwdata::PrinterFactories().at(14)(); }
hwdata::Printer Plain() {
  hwdata::Printer p = Modelled();
  p.BedInitialHeatupCoefficients.clear();
  p.BedTargetCoefficients.clear();
  return p;
}

// A manager stepped tick by tick on a clock the test moves, with the bed's reading in
// the test's hands and every bed target it sends recorded.
class Bed {
 public:
  explicit Bed(hwdata::Printer printer)
      : reactor_(clock_, std::move(printer),
                 [this]() -> common::Result<hw_interaction::HeatersData> {
                   std::lock_guard lock(mu_);
                   if (!bed_) return hw_interaction::HeatersData{};
                   return hw_interaction::HeatersData{{{"heater_bed", *bed_}}};
                 },
                 [this](std::int32_t r) {
                   std::lock_guard lock(mu_);
                   sent_.push_back(r);
                 },
                 kBedMaxTemp) {}

  void Reading(double temperature, double target = 0) {
    std::lock_guard lock(mu_);
    bed_ = HeaterData{temperature, target};
  }
  // No reading of the bed (the state module without a motion host).
  void Reading(std::nullopt_t) {
    std::lock_guard lock(mu_);
    bed_.reset();
  }
  TableHeaterState Tick() {
    reactor_.loopTick();
    return reactor_.GetState();
  }
  std::vector<std::int32_t> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  common::FakeClock clock_;
  heatManagerReactor reactor_;
  std::mutex mu_;
  std::optional<HeaterData> bed_;
  std::vector<std::int32_t> sent_;
};

TEST(BedHeatManager, WithoutAModelTheHeaterTargetIsTheRequest) {
  Bed bed(Plain());
  bed.Reading(25);
  bed.Tick();
  bed.reactor_.SetTarget(60);
  EXPECT_EQ(bed.reactor_.GetState().Status, TableStatusStage1);
  EXPECT_EQ(bed.Tick(), (TableHeaterState{60, TableStatusPlain, 25, 60}));
  bed.Reading(40);
  EXPECT_EQ(bed.Tick().VisualTemperature, 40) << "the reading is shown";
  bed.Reading(55);
  EXPECT_EQ(bed.Tick().Status, TableStatusPlain) << "55 is not within 5";
  bed.Reading(55.5);
  EXPECT_EQ(bed.Tick().Status, TableStatusDone);
  // Heats straight to the target: the heater target is the request.
  EXPECT_EQ(bed.reactor_.HeaterTarget(60), 60);
}

TEST(BedHeatManager, StagedHeatUpFollowsTheModel) {
  Bed bed(Modelled());
  bed.Reading(25);
  bed.Tick();
  bed.reactor_.SetTarget(60);
  // Stage 1: the heater driven at 180 for H(60) = 229 s (H(25) is 0: below 30 °C).
  TableHeaterState s = bed.Tick();
  EXPECT_EQ(s.Status, TableStatusStage1);
  EXPECT_EQ(s.ManagerRequestedTemperature, 180);
  EXPECT_EQ(bed.reactor_.EndTime(), 229);
  EXPECT_EQ(bed.reactor_.StageTimeLeft(), std::chrono::nanoseconds(229s));

  // The shown temperature walks up the model and never above the estimated surface.
  const auto& heatup = Modelled().BedInitialHeatupCoefficients;
  const auto& target = Modelled().BedTargetCoefficients;
  int last = 0;
  for (int t = 20; t < 229; t += 20) {
    bed.clock_.Advance(20s);
    const double reading = 25 + t * 0.5;
    bed.Reading(reading, 180);
    s = bed.Tick();
    const double actual = calculateActualTemperature(reading, heatup, target);
    EXPECT_LE(s.VisualTemperature, static_cast<int>(actual)) << t;
    EXPECT_GE(s.VisualTemperature, last) << t;
    last = s.VisualTemperature;
    EXPECT_EQ(s.ManagerRequestedTemperature, 180);
  }
  // The model shown is ahead of a bed that heats slowly: then the estimate is shown.
  bed.Reading(30, 180);
  EXPECT_EQ(bed.Tick().VisualTemperature, static_cast<int>(calculateActualTemperature(30, heatup, target)));

  // Stage 2 once its time is up: held at P(60) = 67.43 until the reading is within 5.
  bed.clock_.Advance(9s);
  EXPECT_EQ(bed.Tick().Status, TableStatusStage2);
  bed.Reading(62.42);
  s = bed.Tick();
  EXPECT_EQ(s.ManagerRequestedTemperature, 67);
  EXPECT_EQ(s.Status, TableStatusStage2);
  bed.Reading(62.43);
  EXPECT_EQ(bed.Tick().Status, TableStatusDone);
  EXPECT_NEAR(bed.reactor_.HeaterTarget(60), 67.43, 0.01);
}

TEST(BedHeatManager, AStartFromAWarmBedShortensStageOne) {
  Bed bed(Modelled());
  bed.Reading(50);
  bed.Tick();
  bed.reactor_.SetTarget(100);
  bed.Tick();
  // Stage 1 is shortened by the modelled time to the bed's reading.
  const auto& heatup = Modelled().BedInitialHeatupCoefficients;
  const int end = static_cast<int>(calculateInitialHeatTime(100, heatup));
  const int already = static_cast<int>(calculateInitialHeatTime(50, heatup));
  EXPECT_EQ(bed.reactor_.EndTime(), end);
  EXPECT_EQ(bed.reactor_.StageTimeLeft(), std::chrono::nanoseconds(std::chrono::seconds(end - already)));
  // A target above 150 takes the heat-up time of 150.
  bed.reactor_.SetTarget(170);
  bed.Tick();
  EXPECT_EQ(bed.reactor_.EndTime(), static_cast<int>(calculateInitialHeatTime(150, heatup)));
  EXPECT_EQ(bed.reactor_.EndTime(), 1561);
}

TEST(BedHeatManager, CoolingToALowerTargetAndOff) {
  Bed bed(Modelled());
  const auto& target = Modelled().BedTargetCoefficients;
  bed.Reading(heaterTargetFor(70, target) + 0.001);  // the surface measured at 70
  bed.Tick();
  bed.reactor_.SetTarget(40);
  TableHeaterState s = bed.reactor_.GetState();
  EXPECT_EQ(s.Status, TableStatusCoolingToTarget);
  EXPECT_EQ(s.VisualTemperature, 70) << "at once";
  EXPECT_EQ(s.ManagerRequestedTemperature, static_cast<int>(heaterTargetFor(40, target)));

  bed.Reading(heaterTargetFor(40, target) + 0.001, 43);
  EXPECT_EQ(bed.Tick().Status, TableStatusDone);
}

TEST(BedHeatManager, SwitchedOffTheShownTemperatureWaitsForTheBedToCoolToIt) {
  Bed bed(Modelled());
  const auto& target = Modelled().BedTargetCoefficients;
  bed.Reading(25);
  bed.Tick();
  bed.reactor_.SetTarget(100);
  bed.Tick();
  bed.clock_.Advance(120s);
  bed.Reading(heaterTargetFor(90, target), 180);  // the bed ahead of the model
  const int shown = bed.Tick().VisualTemperature;
  ASSERT_LT(shown, 89);

  // Off: the heater at 0 at once, sent within the next command tick.
  bed.reactor_.SetTarget(0);
  EXPECT_EQ(bed.reactor_.GetState(), (TableHeaterState{0, TableStatusCoolingOff, shown, 0}));
  bed.reactor_.tableTempTick();
  EXPECT_EQ(bed.Sent(), std::vector<std::int32_t>{0});
  // While the bed is hotter than shown, the shown value stays.
  bed.Reading(heaterTargetFor(shown + 5, target), 0);
  EXPECT_EQ(bed.Tick(), (TableHeaterState{0, TableStatusCoolingOff, shown, 0}));
  bed.reactor_.tableTempTick();
  EXPECT_EQ(bed.Sent().size(), 1u) << "the motion host holds 0 already";
  // Cooled to it: idle, and from then on the estimate is shown.
  bed.Reading(heaterTargetFor(shown - 1, target) + 0.001, 0);
  EXPECT_EQ(bed.Tick(), (TableHeaterState{0, TableStatusIdle, shown - 1, 0}));
  bed.Reading(heaterTargetFor(30, target) + 0.001, 0);
  EXPECT_EQ(bed.Tick().VisualTemperature, 30);
}

TEST(BedHeatManager, TheRequestAndEveryTargetSentStayWithinTheBedsRange) {
  Bed bed(Modelled());
  bed.Reading(25);
  bed.Tick();
  bed.reactor_.SetTargetStage2(500);
  EXPECT_EQ(bed.reactor_.GetState().UserRequestedTarget, kBedMaxTemp);
  // P(185) would be 218: the motion host would refuse it every time.
  EXPECT_EQ(bed.Tick().ManagerRequestedTemperature, kBedMaxTemp);
  bed.reactor_.tableTempTick();
  EXPECT_EQ(bed.Sent(), std::vector<std::int32_t>{kBedMaxTemp});
  bed.reactor_.SetTarget(-20);
  EXPECT_EQ(bed.reactor_.GetState().Status, TableStatusCoolingOff);
  EXPECT_EQ(bed.reactor_.GetState().UserRequestedTarget, 0);
  EXPECT_EQ(ClampTarget(1e12, kBedMaxTemp), kBedMaxTemp);
  EXPECT_EQ(ClampTarget(59.9, kBedMaxTemp), 59);
}

TEST(BedHeatManager, AnUnreadableBedSkipsTheTick) {
  Bed bed(Plain());
  bed.reactor_.SetTarget(60);
  bed.Tick();  // no reading: nothing moves
  EXPECT_EQ(bed.reactor_.GetState().Status, TableStatusStage1);
  bed.reactor_.tableTempTick();
  EXPECT_TRUE(bed.Sent().empty());
}

// A motion host that restarts comes back with every target at 0 (and so does one whose
// bed was switched off elsewhere): a target it held is then not sent to it again, the
// request ends as a switch-off would, and only a new request heats the bed. The manager
// used to send "M140 S60" to the restarted motion host a second after it came back, and
// the bed heated under a drying that had already failed. A target someone else changed
// to another value is still put back, and one not yet taken in is sent again.
TEST(BedHeatManager, ATargetTheMotionHostLostIsNotSentAgain) {
  Bed bed(Plain());
  bed.Reading(25);
  bed.Tick();
  bed.reactor_.SetTarget(60);
  bed.Tick();
  bed.reactor_.tableTempTick();
  bed.reactor_.tableTempTick();  // not taken in yet: sent again
  EXPECT_EQ(bed.Sent(), (std::vector<std::int32_t>{60, 60}));
  bed.Reading(30, 60);
  bed.reactor_.tableTempTick();
  bed.Reading(30, 70);
  bed.reactor_.tableTempTick();
  EXPECT_EQ(bed.Sent(), (std::vector<std::int32_t>{60, 60, 60})) << "another target is put back";

  bed.Reading(30, 60);
  bed.reactor_.tableTempTick();
  bed.Reading(30, 0);  // restarted
  for (int i = 0; i < 3; ++i) {
    bed.Tick();
    bed.reactor_.tableTempTick();
  }
  EXPECT_EQ(bed.Sent().size(), 3u) << "nothing sent to the restarted motion host";
  EXPECT_EQ(bed.reactor_.GetState().UserRequestedTarget, 0);
  EXPECT_EQ(bed.reactor_.GetState().ManagerRequestedTemperature, 0);

  bed.reactor_.SetTarget(60);
  bed.Tick();
  bed.reactor_.tableTempTick();
  EXPECT_EQ(bed.Sent().back(), 60) << "a new request heats again";

  // A restart before the motion host had taken the target in: its state is lost, and
  // it comes back without the target. A state not yet read at the manager's start is no
  // restart.
  const std::size_t sent = bed.Sent().size();
  bed.reactor_.SetTarget(80);
  bed.Tick();
  bed.reactor_.tableTempTick();
  ASSERT_EQ(bed.Sent().size(), sent + 1);
  bed.Reading(std::nullopt);
  bed.reactor_.tableTempTick();
  bed.Reading(25, 0);
  for (int i = 0; i < 3; ++i) {
    bed.Tick();
    bed.reactor_.tableTempTick();
  }
  EXPECT_EQ(bed.Sent().size(), sent + 1) << "nothing sent to the motion host that came back";
  EXPECT_EQ(bed.reactor_.GetState().UserRequestedTarget, 0);

  Bed fresh(Plain());
  fresh.reactor_.SetTarget(60);
  fresh.reactor_.tableTempTick();  // no state yet, as at the server's start
  fresh.Reading(25, 0);
  fresh.Tick();
  fresh.reactor_.tableTempTick();
  EXPECT_EQ(fresh.Sent(), std::vector<std::int32_t>{60});
}

// A request made while the motion host is away (the heater state module has no bed) is
// a new one: when the motion host comes back, without any target, it is sent and held.
// Only a loss after the request was made means the motion host may have dropped it.
TEST(BedHeatManager, ARequestMadeWhileTheMotionHostIsAwayIsSentWhenItComesBack) {
  for (const bool stage2 : {false, true}) {
    SCOPED_TRACE(stage2 ? "straight to the heater target" : "in stages");
    Bed bed(Plain());
    bed.Reading(25, 0);
    bed.Tick();
    bed.reactor_.tableTempTick();
    bed.Reading(std::nullopt);
    bed.Tick();
    bed.reactor_.tableTempTick();
    if (stage2) {
      bed.reactor_.SetTargetStage2(60);
    } else {
      bed.reactor_.SetTarget(60);
    }
    for (int i = 0; i < 2; ++i) {
      bed.Tick();
      bed.reactor_.tableTempTick();
    }
    EXPECT_TRUE(bed.Sent().empty()) << "nothing to send to while the motion host is away";
    bed.Reading(25, 0);
    bed.Tick();
    bed.reactor_.tableTempTick();
    EXPECT_EQ(bed.Sent(), std::vector<std::int32_t>{60});
    EXPECT_EQ(bed.reactor_.GetState().UserRequestedTarget, 60);
  }
}

// The module over HTTP against a stand-in motion host: the bed target it holds reaches
// the motion host as "M140 S%d", and again whenever someone else changed it.
TEST(TableHeatManagerModule, HoldsTheBedTargetOnTheMotionHost) {
  hw_interaction::testing::MotionHostStandIn host;
  common::FakeClock clock(common::FakeClock::WallTime(), /*auto_advance=*/true);
  std::mutex mu;
  HeaterData bed{25, 0};
  TableHeatManager::Options o;
  o.clock = &clock;
  o.heaters = [&]() -> common::Result<hw_interaction::HeatersData> {
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(mu);
    return hw_interaction::HeatersData{{{"heater_bed", bed}}};
  };
  TableHeatManager module(o);
  env::Environment e = env::TestingEnv();
  e.ZeltoSettings.ZeltoSocketPath = host.path();
  e.Printer = Modelled();
  module.Start(0, e);
  TableHeatManagerApiClient client(module.Port());

  auto answered = client.SetTemperatureImmediately(60);
  ASSERT_TRUE(answered) << answered.error().Message();
  EXPECT_NEAR(*answered, 67.43, 0.01);
  const auto scripts = [&] {
    std::vector<std::string> out;
    for (const Json& r : host.Requests("gcode/script")) out.push_back(r["params"]["script"]);
    return out;
  };
  const auto wait_for = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  ASSERT_TRUE(wait_for([&] { return !scripts().empty() && scripts().back() == "M140 S67"; }));
  {
    std::lock_guard lock(mu);
    bed.Target = 67;
  }
  // Someone else sets the bed: the manager sets it back.
  const std::size_t before = scripts().size();
  {
    std::lock_guard lock(mu);
    bed.Target = 100;
  }
  ASSERT_TRUE(wait_for([&] { return scripts().size() > before && scripts().back() == "M140 S67"; }));
  EXPECT_EQ(client.GetState()->Status, TableStatusStage2);

  httplib::Client http("127.0.0.1", module.Port());
  // A body that is no number is refused with what was expected, and changes nothing.
  for (const char* route : {"/set_target", "/set_target_immediately"}) {
    for (const char* body : {"\"hot\"", "{\"target\":60}", "[60]", "true", "null"}) {
      auto bad = http.Post(route, body, "application/json");
      ASSERT_TRUE(bad);
      EXPECT_EQ(bad->status, 500) << route << " " << body;
      EXPECT_NE(bad->body.find("request body must be a number"), std::string::npos) << route << " " << bad->body;
      EXPECT_EQ(bad->body.find("Go value"), std::string::npos) << bad->body;
    }
    auto broken = http.Post(route, "6O", "application/json");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500) << "not JSON at all: the parser's own error";
  }
  EXPECT_EQ(client.GetState()->UserRequestedTarget, 60) << "a refused body changes nothing";
  ASSERT_TRUE(client.SetTemperature(1000));
  EXPECT_EQ(client.GetState()->UserRequestedTarget, kBedMaxTemp);
}

TEST(TableHeatManagerApiClient, ReplacementsAnswerInsteadOfTheModule) {
  TableHeatManagerApiClient client;
  std::vector<int> set;
  client.setTarget = [&](int t) {
    set.push_back(t);
    return common::Ok();
  };
  client.getState = [] { return common::Result<TableHeaterState>(TableHeaterState{60, TableStatusDone, 60, 67}); };
  ASSERT_TRUE(client.SetTemperature(60));
  EXPECT_EQ(*client.SetTemperatureImmediately(70), 70);
  EXPECT_EQ(set, (std::vector<int>{60, 70}));
  EXPECT_EQ(client.GetState()->ManagerRequestedTemperature, 67);
  TableHeatManagerApiClient unresolved;
  EXPECT_EQ(unresolved.GetState().error().Message(), "port never got resolved");
}

}  // namespace
}  // namespace varnod::modules::table_heat_manager
