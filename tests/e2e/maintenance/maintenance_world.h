// The printer of the maintenance procedures' end-to-end tests: the services world (the
// printer server in a private world on the real zelto and the simulated board of type
// 14, see tests/e2e/services/printer_world.h) with what those procedures drive besides
// heaters and axes: the axis motors' enable pins, the part-cooling fan and the chamber's
// recirculation and intake fans, and the status LED. And the services module of the
// test process with the module's own catalogue, its client, and the waits and presses
// on its forms.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/services/printer_world.h"

namespace e2e::maintenance {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The pins the maintenance world adds to the services world's board.
// The server's material-profiles module (index 13 of its module list).
inline constexpr int kMaterialProfilesPort = 28724;
inline constexpr char kEnableX[] = "PE0";
inline constexpr char kEnableY[] = "PE1";
inline constexpr char kEnableZ[] = "PE2";
inline constexpr char kPartFan[] = "PF0";
inline constexpr char kRecirculationFan[] = "PF1";
inline constexpr char kIntakeFan[] = "PF2";
inline constexpr char kRadiatorFan[] = "PA15";
inline constexpr char kToolSwitch[] = "PB5";
inline constexpr char kSharedExtruderStep[] = "PA6";
// The shared extruder stepper's steps per mm (rotation distance 24.5, 16 microsteps).
inline constexpr double kExtruderStepsPerMm = 3200 / 24.5;

// The services world's configuration with the enable pins, the fans and the LED.
inline std::string MaintenanceConfig(int board_port) {
  std::string config = world::PrinterConfig(board_port);
  for (const auto& [dir, enable] : std::map<std::string, std::string>{
           {"dir_pin: PA1\n", kEnableX}, {"dir_pin: PA3\n", kEnableY}, {"dir_pin: PA5\n", kEnableZ}}) {
    const std::size_t at = config.find(dir);
    if (at != std::string::npos) config.insert(at + dir.size(), "enable_pin: " + enable + "\n");
  }
  return config + "\n[fan]\npin: " + kPartFan + "\n\n[fan_generic recirculation]\npin: " + kRecirculationFan +
         "\n\n[fan_generic intake]\npin: " + kIntakeFan + "\n\n[dravled]\nR: PG0\nG: PG1\nB: PG2\n";
}

// The services world with the maintenance configuration.
class MaintenanceWorld : public world::PrinterWorld {
 public:
  common::Status Start() { return PrinterWorld::Start("gain=250 tau=4 dead=0.2", MaintenanceConfig); }
};

// One test's world and the services module of the test process on it, with its own
// catalogue for `printer`, reached over its HTTP interface.
class ServicesOnBoard : public ::testing::Test {
 protected:
  explicit ServicesOnBoard(varnod::hwdata::Printer printer = world::ProbedType14()) : printer_(std::move(printer)) {}

  void SetUp() override {
    std::string why;
    if (!world::PrinterWorld::Enter(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = StartWorld();
    ASSERT_TRUE(started) << started.error().Message();
    // The module's settings store is the test process's, kept from one world to the next:
    // its current tool must be the one a fresh world's head has, nozzle 1, or a
    // procedure that starts from it (the nozzle switch) would switch to the nozzle an
    // earlier test left selected.
    ASSERT_TRUE(varnod::storage::SharedStorage().SaveCurrentTool(0));
    module_ = std::make_shared<svc::ServicesModule>(Options());
    varnod::env::Environment env;
    env.Printer = printer_;
    module_->Start(world::kServicesPort, env);
    client_.port = world::kServicesPort;
    ASSERT_TRUE(WaitFor([this] { return client_.GetStatus().has_value(); }, 10s));
  }
  void TearDown() override {
    module_.reset();
    world_.Stop();
  }

  // The world's start: the maintenance plant and configuration unless a test's printer
  // needs others.
  virtual common::Status StartWorld() { return world_.Start(); }
  // The module's options: the world's queue, and what a test adds.
  virtual svc::ServicesModuleOptions Options() {
    svc::ServicesModuleOptions options;
    options.queue_name = world::kQueueName;
    return options;
  }

  // The index of the procedure titled `title` in `group`; -1 when it is not there.
  int IndexOf(const std::string& group, const std::string& title) {
    auto list = client_.ListAllServices();
    if (!list) return -1;
    for (const svc::ServiceDescription& d : list->groups[group]) {
      if (d.name == title) return d.index;
    }
    return -1;
  }
  // Starts the procedure titled `title` in `group`; false (a test failure) when it
  // cannot be.
  bool StartByTitle(const std::string& group, const std::string& title) {
    const int index = IndexOf(group, title);
    if (index < 0) {
      ADD_FAILURE() << title << " is not in " << group;
      return false;
    }
    auto first = client_.StartService(group, index);
    if (!first) ADD_FAILURE() << title << ": " << first.error().Message();
    return first.has_value();
  }

  // The first form from now on (the current one included) for which `wanted` holds,
  // while the procedure runs; a test failure (and an empty form) when none comes in
  // `within`.
  svc::FullForm WaitForm(const std::function<bool(const svc::FullForm&)>& wanted, std::chrono::milliseconds within = 120s,
                         const std::string& what = "") {
    svc::FullForm form;
    const bool got = WaitFor([&] {
      auto current = client_.GetFullForm();
      if (!current) return false;
      form = *current;
      return wanted(form);
    }, within);
    if (!got) {
      ADD_FAILURE() << "no such form " << what << "; the last: " << Json(form).dump();
      return {};
    }
    return form;
  }
  // The first form whose subtitle is `subtitle`.
  svc::FullForm WaitSubtitle(const std::string& subtitle, std::chrono::milliseconds within = 120s) {
    return WaitForm([&](const svc::FullForm& f) { return f.layout.subtitle == subtitle; }, within, subtitle);
  }
  // The first form with an enabled button `id`.
  svc::FullForm WaitButton(const std::string& id, std::chrono::milliseconds within = 120s) {
    return WaitForm([&](const svc::FullForm& f) {
      for (const svc::Button& b : f.buttons) {
        if (b.id == id && !b.disabled) return true;
      }
      return false;
    }, within, "with button " + id);
  }
  // Presses `id` on `form`; the press that ends the procedure is answered with 410.
  void Press(const svc::FullForm& form, const std::string& id) {
    auto sent = client_.SendInteraction(id, form.id);
    EXPECT_TRUE(sent || sent.error().Message().find("the service stopped after the interaction") != std::string::npos)
        << id << ": " << sent.error().Message();
  }
  // Presses `id` on whichever form is current until no procedure runs.
  bool PressUntilDone(const std::string& id, std::chrono::milliseconds within = 60s) {
    return WaitFor([&] {
      if (Idle()) return true;
      if (auto change = client_.GetCurrentChangeId(); change) (void)client_.SendInteraction(id, static_cast<std::int32_t>(*change));
      return Idle();
    }, within);
  }
  // The material procedures read the tools' profiles from the cache of their own
  // process, which the material-profiles module beside them keeps; the test's module
  // gets the server's assignments the same way, read from the server's module once its
  // start-up has given every tool a profile.
  void MirrorToolProfiles() {
    const varnod::modules::material_profiles::MaterialProfilesApiClient profiles{kMaterialProfilesPort};
    for (std::uint8_t tool = 0; tool < printer_.GetAllTools().size(); ++tool) {
      common::Result<varnod::modules::material_profiles::ProfileWithAdditionalData> got =
          common::Fail(common::Error("not asked"));
      ASSERT_TRUE(WaitFor([&] { return (got = profiles.GetToolProfile(tool)).has_value(); }, 60s))
          << "tool " << int(tool) << ": " << got.error().Message();
      varnod::modules::material_profiles::cacher::MaterialCache().NotifyChanged(tool, got->profile);
    }
  }
  bool Idle() { return client_.GetStatus() == std::uint8_t{1}; }
  bool WaitIdle(std::chrono::milliseconds within = 60s) {
    return WaitFor([this] { return Idle(); }, within);
  }

  MaintenanceWorld world_;
  varnod::hwdata::Printer printer_;
  std::shared_ptr<svc::ServicesModule> module_;
  svc::ServicesApiClient client_;
};

}  // namespace e2e::maintenance
