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
#include "tests/e2e/maintenance/maintenance_world.h"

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

// The nozzles' plant of the procedures that heat only to printing temperatures.
inline constexpr char kPrintingPlant[] = "gain=250 tau=4 dead=0.2";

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

  std::string plant_;
  std::string (*config_)(int board_port);
};

}  // namespace e2e::calibration_runs
