// The world of the calibration procedures' end-to-end runs: the maintenance world (the
// printer server in a private world on the real zelto and the simulated board of type
// 14, see tests/e2e/maintenance/maintenance_world.h) with the nozzles' thermal plant and
// the printer configuration chosen by the test: a PID calibration heats to 300 °C, which
// the plant of the other procedures never reaches, and stall probing needs the drivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::calibration_runs {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;

// The printer server's services module (index 9 of its module list), where its own
// procedures are started and answered as the touchscreen does.
inline constexpr int kServerServicesPort = 28720;
// The server's settings store, in the persistent path of the printer.
inline constexpr char kServerStore[] = "/storage/dravserver/";

// The server's settings file as it stands now, read by `read`. The file is opened anew
// for every look: the server's writes reach the file, never a copy held here.
template <typename T>
T ServerStored(const std::function<T(const varnod::storage::Storage&)>& read) {
  varnod::storage::Storage store;
  if (auto st = store.Open(kServerStore); !st) {
    ADD_FAILURE() << "the server's settings: " << st.error().Message();
    return T{};
  }
  T value = read(store);
  (void)store.Close();
  return value;
}

// Gives each of the first `tools` tools a copy of the profile the server's start-up gave it, with
// both bed temperatures at 25 °C; empty when done, else what failed. The bed model holds
// every bed request of 30 °C or more at full power for its modelled heat-up time (three
// minutes for the 55 °C of the built-in profiles here) before a print may begin, and no
// template print or levelling run here is about the bed; a cooler request starts at once.
inline std::string UseProfilesWithACoolBed(std::uint8_t tools = 2) {
  namespace mp = varnod::modules::material_profiles;
  const mp::MaterialProfilesApiClient profiles{e2e::maintenance::kMaterialProfilesPort};
  for (std::uint8_t tool = 0; tool < tools; ++tool) {
    const std::string which = "tool " + std::to_string(tool + 1) + ": ";
    common::Result<mp::ProfileWithAdditionalData> given = common::Fail(common::Error("not asked"));
    if (!WaitFor([&] { return (given = profiles.GetToolProfile(tool)).has_value() && !given->path.empty(); }, 120s)) {
      return which + "no profile from the start-up: " + (given ? "an empty path" : given.error().Message());
    }
    mp::Profile cool = given->profile;
    cool.Name = "E2E cool bed " + std::to_string(tool + 1);
    cool.Flag &= static_cast<std::uint16_t>(~mp::kFlagBuiltIn);
    cool.TableTemp = cool.FlTableTemp = 25;
    const auto created = profiles.CreateProfileByName(cool.Name, cool);
    if (!created) return which + "create " + cool.Name + ": " + created.error().Message();
    if (auto st = profiles.SetToolProfile(created->path, tool); !st) return which + "assign: " + st.error().Message();
  }
  return "";
}

// The nozzles' plant of the procedures that heat only to printing temperatures.
inline constexpr char kPrintingPlant[] = "gain=250 tau=4 dead=0.2";

// The stall drivers of XY probing: TMC2209s on their own UART lines, whose stall outputs
// are the axis endstops (X on PB0, Y on PB1). On corexy the diagonal probing moves turn
// motor B alone, so they stall on the Y driver.
inline constexpr char kDriverUartX[] = "PD1";
inline constexpr char kDriverUartY[] = "PD0";
inline std::string StallConfig(int board_port) {
  return e2e::maintenance::MaintenanceConfig(board_port) + "\n[tmc2209 stepper_x]\nuart_pin: " + kDriverUartX +
         "\nrun_current: 0.8\n\n[tmc2209 stepper_y]\nuart_pin: " + kDriverUartY + "\nrun_current: 0.8\n"
         // The speed modes set every axis driver and the head's extruder driver; a
         // printer with stall drivers has them all.
         "\n[tmc2209 stepper_z]\nuart_pin: PD2\nrun_current: 0.8\n"
         "\n[tmc2209 extruder_stepper shared_extruder_stepper]\nuart_pin: PD4\nrun_current: 0.5\n"
         // Procedures that heat the bed while they measure do so through the staged heating
         // of the server, slower than the motion host's default heating check allows.
         "\n[verify_heater heater_bed]\ncheck_gain_time: 900\nheating_gain: 1\nmax_error: 600\n";
}

// The services module of the test process on a maintenance world whose nozzles heat
// through `plant`.
class CalibrationOnBoard : public e2e::maintenance::ServicesOnBoard {
 protected:
  explicit CalibrationOnBoard(std::string plant = kPrintingPlant,
                              std::string (*config)(int board_port) = e2e::maintenance::MaintenanceConfig,
                              varnod::hwdata::Printer printer = world::ProbedType14())
      : ServicesOnBoard(std::move(printer)), plant_(std::move(plant)), config_(config) {}

  common::Status StartWorld() override { return world_.PrinterWorld::Start(plant_, config_); }

  // The head's position at the motion host (X, Y, Z); empty when it cannot be read.
  static std::vector<double> Head() {
    const Json head = world::Toolhead();
    if (!head.contains("position") || !head["position"].is_array()) return {};
    return {head["position"][0].get<double>(), head["position"][1].get<double>(), head["position"][2].get<double>()};
  }

  static std::string ServerLog() { return "\nthe server's log: " + LogTail(world::kLog); }

  std::string plant_;
  std::string (*config_)(int board_port);
};

// The procedures of the printer server itself, started and answered through its
// services module as the touchscreen does; the services module of the test process
// stays idle.
class ServerCalibration : public CalibrationOnBoard {
 protected:
  using CalibrationOnBoard::CalibrationOnBoard;

  void SetUp() override {
    CalibrationOnBoard::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_.port = kServerServicesPort;
    ASSERT_TRUE(WaitIdle(60s)) << "the server's services module does not answer";
  }
  void TearDown() override {
    (void)e2e::Call(e2e::kPlayerPort, "PUT", "/cancel");
    CalibrationOnBoard::TearDown();
  }

  // The axes counted as homed where the head stands: the procedures home only what is
  // not, and type 14's Z homing is its load cell's, which the plain board's head lacks.
  static void DeclareHomed(const std::string& at = "X=100 Y=100 Z=50") {
    ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION " + at}}).contains("result"));
  }

  // Waits until the server's start-up has given tools 0 to `tools` - 1 their material
  // profiles, which the procedures that heat read.
  static void WaitToolProfiles(int tools = 2) {
    const varnod::modules::material_profiles::MaterialProfilesApiClient profiles{e2e::maintenance::kMaterialProfilesPort};
    for (int tool = 0; tool < tools; ++tool) {
      common::Result<varnod::modules::material_profiles::ProfileWithAdditionalData> got =
          common::Fail(common::Error("not asked"));
      ASSERT_TRUE(WaitFor([&] { return (got = profiles.GetToolProfile(static_cast<std::uint8_t>(tool))).has_value(); },
                          120s))
          << "tool " << tool << ": " << got.error().Message() << ServerLog();
    }
  }

  // The first form after `after` (a newer change id).
  svc::FullForm After(const svc::FullForm& after, std::chrono::milliseconds within = 60s) {
    return WaitForm([&](const svc::FullForm& f) { return f.id > after.id; }, within,
                    "after change " + std::to_string(after.id));
  }
  // Presses `id` on `form` and returns the form that follows it.
  svc::FullForm Step(const svc::FullForm& form, const std::string& id) {
    Press(form, id);
    return After(form);
  }

  // Whether the button `id` of `f` is disabled; a form without it fails the test.
  static bool Disabled(const svc::FullForm& f, const std::string& id) {
    for (const svc::Button& b : f.buttons) {
      if (b.id == id) return b.disabled;
    }
    ADD_FAILURE() << "no button " << id << " on " << Json(f).dump();
    return false;
  }
  // Whether `f` has the button `id`, enabled.
  static bool Enabled(const svc::FullForm& f, const std::string& id) {
    for (const svc::Button& b : f.buttons) {
      if (b.id == id) return !b.disabled;
    }
    return false;
  }
};

}  // namespace e2e::calibration_runs
