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
#include "tests/e2e/support/type14_config.h"

namespace e2e::slicer {

inline constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/print.cfg";

// Printer type 14 as the board reports it, with tool 0's extruder motor and its filament
// encoder, which a resume asks.
inline std::string PrinterConfig(int board_port) {
  return Type14Config(board_port, kType14Tool0Motor,
                      "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder tool_0\n");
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
