// An in-process motion host for tests of the motion core: the printer registry, the
// configuration, the microcontroller objects and the tool head, built and connected the
// way the run loop builds them, against the simulated firmware program over a
// pseudo-terminal. It serves the tests that need what the program cannot give: the
// tool head's own interface (drip moves with a completion of the test's), modules
// that only a test registers, and throughput measured without the program around it.
// Everything else runs on the real zelto (tests/e2e/support/zelto_board.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/value/value.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/support/sim_board.h"

namespace e2e {

// The simulated firmware for the harness: on a pseudo-terminal (its Address()), control
// commands over the socket "sim.sock" in `dir`, every command it accepted appended,
// decoded, to "sim_record.txt" there. More arguments can be added to the options' args.
SimBoardOptions HarnessBoardOptions(const std::string& program, const std::string& dir);

// Fills the start-up hooks and registers the modules the motion core needs, once per
// process, the way the program's start-up code does.
void InstallHarnessHooks();

// What the tool-head objects' set-up does for now: the tool head, added as "toolhead".
common::Status AddToolHeadObjects(const zelto::configfile::ConfigWrapper& config);

class ToolheadHarness {
 public:
  // Writes the configuration into `dir` and builds the reactor and the registry. The
  // start arguments are `start_args` plus the configuration file's path.
  ToolheadHarness(const std::string& dir, const std::string& config_text, zelto::value::Map start_args = {});
  ~ToolheadHarness();
  ToolheadHarness(const ToolheadHarness&) = delete;
  ToolheadHarness& operator=(const ToolheadHarness&) = delete;

  zelto::printer::Printer& printer() { return *printer_; }
  zelto::reactor::Reactor& reactor() { return *reactor_; }
  // Null until the configuration was read.
  std::shared_ptr<zelto::toolhead::ToolHead> toolhead() const;

  // The run loop's configuration phase alone: every object built, nothing connected.
  common::Status ReadConfig();
  // The run loop's connect phase as the reactor's first callback, then `fn` in the same
  // callback; returns once `fn` has returned and the reactor has stopped. The printer's
  // state after the connect phase is in printer().GetStateMessage().
  void Run(const std::function<void()>& fn);

 private:
  std::unique_ptr<zelto::reactor::Reactor> reactor_;
  std::unique_ptr<zelto::printer::Printer> printer_;
};

// A fresh temporary directory (removed by RemoveDir).
std::string MakeTempDir();
void RemoveDir(const std::string& dir);

}  // namespace e2e
