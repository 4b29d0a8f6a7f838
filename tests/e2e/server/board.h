// What the printer's main board and installed motion host look like from inside the
// private world (see world.h): the board's addresses on the loopback interface, and a
// writable /usr, so that the motion host and its start script can be installed where
// the server looks for them. Call after EnterPrivateWorld.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "sim/bootloader/simboot.h"
#include "tests/e2e/support/sim_board.h"

namespace e2e {

// Where the board's stand-in bootloader keeps the files it serves.
inline constexpr char kBoardDir[] = "/e2e-board";

// Writes one file of the board's stand-in bootloader.
void PutBoardFile(const std::string& name, const std::string& content);

// A fresh board directory (a board that booted fine, with FRAM type 14, driver type 0
// and the boot record `fram_boot`), served by the stand-in bootloader on the board's
// address, 203.0.113.4, port 69. Needs that address (AddLoopbackAddress).
common::Result<std::unique_ptr<sim::bootloader::BootloaderSim>> StartBoardBootloader(const std::string& fram_boot);

// Gives the world's loopback interface one more address, under the alias `label`
// ("lo:2", ...).
bool AddLoopbackAddress(const std::string& label, const std::string& address, std::string* why);

// Lays a writable layer over /usr (and so over /lib, which points into it). What is
// written there lives in this world's memory only; the machine's /usr is untouched.
bool MakeUsrWritable(std::string* why);

// Writes an executable file (mode 0755), creating missing directories.
bool InstallExecutable(const std::string& path, const std::string& content, std::string* why);

// Where the server finds the motion host and the script that starts it.
inline constexpr char kInstalledMotionHost[] = "/usr/lib/dravik/zelto/zelto";
inline constexpr char kMotionHostStartScript[] = "/usr/lib/dravik/zelto/start_mechanic.sh";

// The printer as the server finds it: the board's two addresses, a writable /usr with
// `program` installed as the motion host, a start script that runs it on `config` in
// place of the generated configuration (the script's first argument), and a `ping` that
// always answers, first on PATH. Call once after EnterPrivateWorld.
bool InstallMotionHost(const std::string& program, const std::string& config, std::string* why);

// The simulated board on UDP with its control socket at /tmp/board-control.sock, each of
// `controls` (e.g. "thermal add ...") applied before it is handed back.
common::Result<std::unique_ptr<SimBoard>> StartUdpBoard(const std::string& program,
                                                       const std::vector<std::string>& controls);

// The thermal plants of the board of printer type 14: both nozzles, the chamber and the
// radiator sensor (PT1000) and the bed (NTC 100K).
const std::vector<std::string>& Type14Thermals();

// A printer of type 14 ready to print in this world: the stand-in bootloader answering
// with `fram_boot`, the simulated board `sim_mcu` with the type's thermal plants, the
// configuration that `config` makes for the board's port written to `config_path`,
// `before_server` (the settings a test needs; false fails the start), then the server,
// waited for until it logged its start and its heater watchdog knows tool 0's sensor
// (a print takes the watchdog's lock, which needs that). The error of a failed step
// carries the server's log.
struct ReadyPrinter {
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader;
  std::unique_ptr<SimBoard> board;
};
common::Result<ReadyPrinter> StartReadyPrinter(const std::string& sim_mcu, const std::string& fram_boot,
                                               const std::string& config_path,
                                               const std::function<std::string(int board_port)>& config,
                                               const std::function<bool()>& before_server = nullptr);

}  // namespace e2e
