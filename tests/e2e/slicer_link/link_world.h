// The real server in a private world with the simulated board, as the slicer meets it:
// the printer type the board reports, marked ready for prints from the slicer. Shared by
// the link's end-to-end test and its memory benchmark.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace e2e::slicer {

inline constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/print.cfg";

// The heaters of the printer type the board reports (two nozzles on one head, a chamber,
// the bed and the radiator sensor), the radiator fan the playback holds on while it
// prints and tool 0's filament encoder, which a resume asks. No kinematics: the head
// needs no homing.
inline std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  const std::string nozzle = "nozzle_diameter: 0.4\nfilament_diameter: 1.75\n" + pt1000 +
                             "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n"
                             "min_temp: -273.15\nmax_temp: 400\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n"
         "step_pin: PD0\ndir_pin: PD1\nenable_pin: !PD2\nmicrosteps: 16\nrotation_distance: 33.5\n" + nozzle +
         "\n[extruder tool_1]\nheater_pin: PA12\nsensor_pin: PC2\n" + nozzle +
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + "min_temp: -273.15\nmax_temp: 400\n"
         "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n"
         "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder tool_0\n";
}

// Enters the private world once per process and installs the motion host with the
// configuration path above; false (with the reason) when the kernel refuses. A caller
// that needs a file under the build tree reads it before: the world's own /tmp hides a
// tree that lies under /tmp.
inline bool EnterLinkWorld(std::string* why) {
  static bool done = false, entered = false;
  static std::string reason;
  if (!done) {
    done = true;
    entered = EnterPrivateWorld(&reason, {ZELTO_PATH, SIM_MCU_PATH}) &&
              InstallMotionHost(WorldProgram(ZELTO_PATH), kPrinterConfig, &reason);
  }
  *why = reason;
  return entered;
}

// A fresh world with the board, its boot loader and the server up, the operator having
// marked the printer ready for prints from the slicer for good.
inline common::Result<ReadyPrinter> StartLinkPrinter() {
  ResetWorld();
  const auto settings = [] {
    std::filesystem::create_directories("/storage/dravserver");
    varnod::storage::Storage store;
    if (!store.Open("/storage/dravserver/")) return false;
    if (!store.SetMerconnReady(true)) return false;
    if (!store.Close()) return false;
    return true;
  };
  return StartReadyPrinter(WorldProgram(SIM_MCU_PATH),
                           R"({"state":"ok","serial":"E2E-77","mileage":1,"print_time":2,"hwcfg":1})",
                           kPrinterConfig, PrinterConfig, settings);
}

}  // namespace e2e::slicer
