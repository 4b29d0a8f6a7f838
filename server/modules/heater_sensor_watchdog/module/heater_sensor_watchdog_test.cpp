#include "server/modules/heater_sensor_watchdog/module/heater_sensor_watchdog.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "server/core/requests/request_error.h"
#include "server/modules/heater_sensor_watchdog/api_client/heater_sensor_watchdog_api_client.h"
#include "server/modules/hw_interaction/testing/motion_host_stand_in.h"
#include "server/modules/hw_interaction/testing/wait.h"

namespace varnod::modules::heater_sensor_watchdog {
namespace {

using namespace std::chrono_literals;
using hw_interaction::testing::WaitFor;
using common::Json;
using hw_interaction::HeaterData;
using hw_interaction::HeatersData;
using hw_interaction::testing::MotionHostStandIn;

constexpr char kTool[] = "extruder tool_0";
constexpr char kRadiator[] = "temperature_sensor rtd3";

hwdata::Printer OneToolWithRadiator() {
  hwdata::Printer p;
  p.Toolheads.push_back(hwdata::CreateSingleToolToolhead(nullptr, false));
  p.HasRadiatorTemp = true;
  return p;
}

// The first IPv4 address of this machine that is not loopback, or "".
std::string OwnAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    out = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  }
  ::freeifaddrs(list);
  return out;
}

// A watchdog on a stand-in motion host, with a heater cache and a terminator of the
// test's own, stepped by hand on a clock that moves as it sleeps.
class Watchdog : public ::testing::Test {
 protected:
  Watchdog() : clock_(common::FakeClock::WallTime(), /*auto_advance=*/true) {}

  std::unique_ptr<HeaterSensorWatchDog> Make() {
    HeaterSensorWatchDog::Options o;
    o.clock = &clock_;
    o.heaters = [this]() -> common::Result<HeatersData> {
      if (on_read_) std::exchange(on_read_, nullptr)();
      std::lock_guard lock(mu_);
      if (cache_error_) return common::Fail(common::Error(*cache_error_));
      return HeatersData{cache_};
    };
    o.terminate = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      panics_.push_back(text);
    };
    return std::make_unique<HeaterSensorWatchDog>(std::move(o));
  }
  env::Environment Env() const {
    env::Environment e = env::TestingEnv();
    e.ZeltoSettings.ZeltoPath = "/usr/lib/dravik/zelto/zelto";
    e.ZeltoSettings.ZeltoSocketPath = host_.path();
    e.Printer = OneToolWithRadiator();
    return e;
  }
  // A watchdog past its start-up wait: every sensor assumed PT1000.
  std::unique_ptr<HeaterSensorWatchDog> Ready() {
    auto wd = Make();
    wd->initFromEnv(Env());
    wd->connect(host_.path());
    SetCache({{kTool, {25, 0}}, {kRadiator, {25, 0}}});
    wd->awaitDependenciesStartup();
    return wd;
  }
  void SetCache(std::map<std::string, HeaterData> cache) {
    std::lock_guard lock(mu_);
    cache_ = std::move(cache);
    cache_error_.reset();
  }
  void FailCache(std::string error) {
    std::lock_guard lock(mu_);
    cache_error_ = std::move(error);
  }
  std::vector<std::string> Panics() {
    std::lock_guard lock(mu_);
    return panics_;
  }
  // The sensor types the motion host was told to switch to, in order.
  std::vector<std::string> Switches() const {
    std::vector<std::string> out;
    for (const Json& r : host_.Requests()) {
      const std::string method = r.value("method", "");
      if (method.ends_with("/switch_to_another_sensor")) out.push_back(method + " " + r["params"]["sensor_type"].get<std::string>());
    }
    return out;
  }

  MotionHostStandIn host_;
  // Runs once, on the watch's thread, at its next read of the heaters.
  std::function<void()> on_read_;
  common::FakeClock clock_;
  std::mutex mu_;
  std::map<std::string, HeaterData> cache_;
  std::optional<std::string> cache_error_;
  std::vector<std::string> panics_;
};

TEST_F(Watchdog, UnlockedAReadingThatMeansTheOtherSensorSwitchesIt) {
  auto wd = Ready();
  EXPECT_EQ(wd->CurrentSensors(), (std::map<std::string, hwdata::HeaterType>{{kTool, hwdata::kHeaterPT1000},
                                                                              {kRadiator, hwdata::kHeaterPT1000}}));
  const std::string to500 = "extruder_extruder_tool_0/switch_to_another_sensor PT500";
  const std::string to1000 = "extruder_extruder_tool_0/switch_to_another_sensor PT1000";
  struct Row {
    std::map<std::string, HeaterData> cache;
    std::chrono::seconds later;
    std::vector<std::string> switched;
    std::string tool_kind;
  };
  const Row rows[] = {
      {{{kTool, {-135, 0}}}, 0s, {to500}, "PT500"},
      {{{kTool, {-135, 0}}}, 0s, {}, "PT500"},
      {{{kTool, {300, 0}}}, 0s, {to1000}, "PT1000"},
      {{{kTool, {1200, 0}}}, 0s, {}, "NONE"},
      {{{kTool, {270, 0}}}, 0s, {}, "NONE"},
      {{{kTool, {520, 0}}}, 0s, {}, "NONE"},
      {{{kTool, {999, 0}}}, 0s, {}, "NONE"},
      {{{kTool, {-1, 0}}}, 0s, {to500}, "PT500"},
      // A PT500 nozzle overheating while it heats is not a PT1000: no switch.
      {{{kTool, {300, 250}}}, 0s, {}, "PT500"},
      // Nor soon after its target went back to 0.
      {{{kTool, {290, 0}}}, 29s, {}, "PT500"},
      {{{kTool, {280, 0}}}, 2s, {to1000}, "PT1000"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SetCache(row.cache);
    clock_.Advance(row.later);
    const std::size_t before = Switches().size();
    wd->watchdogHeaterSelectCycle();
    const auto all = Switches();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), row.switched) << "row " << i;
    EXPECT_EQ(wd->CurrentSensors()[kTool].value(), row.tool_kind) << "row " << i;
  }
  // The radiator sensor switches like a heater; the motion host refuses it (it has no
  // such endpoint for sensors), and the kind is recorded all the same.
  host_.SetAnswer([](const std::string& method, const Json&) -> std::optional<Json> {
    if (method.starts_with("extruder_temperature_sensor")) return Json{{"error", {{"message", "No registered callback"}}}};
    return std::nullopt;
  });
  SetCache({{kTool, {25, 0}}, {kRadiator, {-120, 0}}});
  wd->watchdogHeaterSelectCycle();
  EXPECT_EQ(Switches().back(), "extruder_temperature_sensor_rtd3/switch_to_another_sensor PT500");
  EXPECT_EQ(wd->CurrentSensors()[kRadiator], hwdata::kHeaterPT500);
  EXPECT_TRUE(Panics().empty());
}

TEST_F(Watchdog, LockedAHeaterOutsideItsRangeOrWithoutSensorStopsThePrinter) {
  struct Row {
    double kind_reading;  // the reading that set the kind while unlocked
    HeaterData locked;    // the reading while locked
    std::string panic;    // empty: passes
  };
  const std::string none = std::string(kNoSensorPanicStart) + kTool + kNoSensorPanicEnd;
  const Row rows[] = {
      {-135, {260.0, 200}, ""},
      {-135, {260.5, 200}, "Температура нагревателя extruder tool_0 вышла за рабочий предел - 260.500000 не входит в (0.000000, 260.000000)"},
      {-135, {-0.1, 0}, "Температура нагревателя extruder tool_0 вышла за рабочий предел - -0.100000 не входит в (0.000000, 260.000000)"},
      {25, {510, 250}, ""},
      {25, {0, 0}, ""},
      {25, {511, 250}, "Температура нагревателя extruder tool_0 вышла за рабочий предел - 511.000000 не входит в (0.000000, 510.000000)"},
      {1200, {1200, 0}, ""},
      {1200, {1200, 60}, none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locked.Temperature);
    panics_.clear();
    auto wd = Ready();
    SetCache({{kTool, {row.kind_reading, 0}}, {kRadiator, {25, 0}}});
    wd->watchdogHeaterSelectCycle();
    wd->setLock(true);
    SetCache({{kTool, row.locked}, {kRadiator, {25, 0}}});
    const std::size_t stops = host_.Requests("emergency_stop").size();
    const bool went_on = wd->watchdogCheckerCycle();
    EXPECT_EQ(went_on, row.panic.empty());
    EXPECT_EQ(Panics(), row.panic.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.panic});
    // The motion host is stopped before the server ends, on both paths.
    EXPECT_EQ(host_.Requests("emergency_stop").size(), stops + (row.panic.empty() ? 0 : 1));
  }
  // The radiator sensor is not a heater: the checker leaves it alone.
  panics_.clear();
  auto wd = Ready();
  wd->setLock(true);
  SetCache({{kTool, {200, 210}}, {kRadiator, {900, 0}}});
  EXPECT_TRUE(wd->watchdogCheckerCycle());
}

TEST_F(Watchdog, LockedAnUnreadableCacheStopsThePrinterAfterTwoSeconds) {
  auto wd = Ready();
  wd->setLock(true);
  const auto run = [&](int cycles) {
    for (int i = 0; i < cycles; ++i) {
      if (!wd->watchdogCheckerCycle()) return false;
    }
    return true;
  };
  FailCache("Error sending request: connection refused");
  EXPECT_TRUE(run(kMaxUnreadableCycles - 1));
  // A good reading starts the count again.
  SetCache({{kTool, {200, 210}}, {kRadiator, {25, 0}}});
  EXPECT_TRUE(run(1));
  // A heater missing from the cache is as unknown as an unreadable cache.
  SetCache({{kRadiator, {25, 0}}});
  EXPECT_TRUE(run(kMaxUnreadableCycles - 1));
  EXPECT_TRUE(host_.Requests("emergency_stop").empty());
  EXPECT_FALSE(run(1));
  EXPECT_EQ(Panics(), std::vector<std::string>{
                          "Не удалось прочитать состояние нагревателей 20 циклов подряд, err: no state of heater extruder tool_0"});
  EXPECT_EQ(host_.Requests("emergency_stop").size(), 1u);
  // Unlocked, nothing is checked, so nothing counts.
  panics_.clear();
  auto unlocked = Ready();
  FailCache("down");
  for (int i = 0; i < 3 * kMaxUnreadableCycles; ++i) unlocked->watchdogHeaterSelectCycle();
  EXPECT_TRUE(Panics().empty());
}

TEST_F(Watchdog, TheLockCountsItsHoldersAndNeedsThePrivateToken) {
  auto wd = Make();
  env::Environment e = Env();
  SetCache({{kTool, {25, 0}}, {kRadiator, {25, 0}}});
  wd->Start(0, e);
  ASSERT_GT(wd->Port(), 0);
  HeaterSensorWatchDogLocalApiClient owner(wd->Port(), e.Communication.PrivateCommsToken);
  HeaterSensorWatchDogLocalApiClient stranger(wd->Port(), "not the token");

  ASSERT_TRUE(WaitFor([&] { return owner.GetHeatersState()->size() == 2; }));
  EXPECT_EQ(owner.GetHeatersState()->at(kTool), hwdata::kHeaterPT1000);

  auto refused = stranger.LockHeaterSwap();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<requests::RequestErrorDetail>()->value.InitialCode, 403);
  EXPECT_FALSE(wd->Locked());

  // A print and a calibration hold it; the calibration's end leaves the print's lock.
  ASSERT_TRUE(owner.LockHeaterSwap());
  ASSERT_TRUE(owner.LockHeaterSwap());
  ASSERT_TRUE(owner.UnlockHeaterSwap());
  EXPECT_TRUE(wd->Locked());
  ASSERT_TRUE(owner.UnlockHeaterSwap());
  EXPECT_FALSE(wd->Locked());
  // An extra release takes no one's lock.
  ASSERT_TRUE(owner.UnlockHeaterSwap());
  ASSERT_TRUE(owner.LockHeaterSwap());
  EXPECT_TRUE(wd->Locked());
  ASSERT_TRUE(owner.UnlockHeaterSwap());

  // Another host is refused even with the token.
  if (const std::string own = OwnAddress(); !own.empty()) {
    httplib::Client remote(own, wd->Port());
    auto r = remote.Post("/lock", {{"Token", e.Communication.PrivateCommsToken}}, "true", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(wd->Locked());
  }

  httplib::Client http("127.0.0.1", wd->Port());
  auto bad = http.Post("/lock", {{"Token", e.Communication.PrivateCommsToken}}, "\"yes\"", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(Json::parse(bad->body)["message"], kBindLockBody);
}

TEST_F(Watchdog, ALockGrantedWhileAnUnlockedCycleReadsFreezesTheKinds) {
  // Readings that mean a PT500, and an open sensor.
  for (const HeaterData reading : {HeaterData{-135, 0}, HeaterData{1950, 0}}) {
    SCOPED_TRACE(reading.Temperature);
    auto wd = Ready();
    SetCache({{kTool, reading}, {kRadiator, {25, 0}}});
    on_read_ = [&] { wd->setLock(true); };
    wd->watchdogHeaterSelectCycle();
    EXPECT_TRUE(Switches().empty());
    EXPECT_EQ(wd->CurrentSensors().at(kTool).value(), "PT1000");
  }
}

TEST_F(Watchdog, ItsTaskStopsThePrinterOnceLockedAndEndsWithThePanic) {
  auto wd = Make();
  env::Environment e = Env();
  SetCache({{kTool, {25, 0}}, {kRadiator, {25, 0}}});
  wd->Start(0, e);
  HeaterSensorWatchDogLocalApiClient owner(wd->Port(), e.Communication.PrivateCommsToken);
  ASSERT_TRUE(WaitFor([&] { return owner.GetHeatersState()->size() == 2; }));
  ASSERT_TRUE(owner.LockHeaterSwap());
  // The sensor opens: the motion host reads it far above any range.
  SetCache({{kTool, {1950, 200}}, {kRadiator, {25, 0}}});
  ASSERT_TRUE(WaitFor([&] { return !Panics().empty(); }));
  EXPECT_EQ(Panics()[0].rfind("Температура нагревателя extruder tool_0 вышла за рабочий предел - 1950.000000", 0), 0u);
  EXPECT_TRUE(host_.WaitRequests("emergency_stop", 1));
  // The task has ended: one panic, one stop.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Panics().size(), 1u);
  EXPECT_EQ(host_.Requests("emergency_stop").size(), 1u);
}

TEST_F(Watchdog, OnTheSkipMechanicRouteItServesNothing) {
  auto wd = Make();
  env::Environment e = Env();
  e.ZeltoSettings.ZeltoPath.clear();
  wd->Start(0, e);
  EXPECT_EQ(wd->Port(), 0);
  EXPECT_TRUE(host_.Requests().empty());
}

}  // namespace
}  // namespace varnod::modules::heater_sensor_watchdog
