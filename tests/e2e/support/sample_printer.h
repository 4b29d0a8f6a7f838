// The simulated board of the sample printer (sim/printer/printer.cfg), as the
// end-to-end tests that print on it start it.
#pragma once

#include <memory>
#include <string>

#include "tests/e2e/support/sim_board.h"

namespace e2e {

// The board recording what it accepts, with its control socket at `control_path` and a
// room-temperature nozzle and bed behind their heaters. Null when it does not start or
// refuses a thermal model; `error` then says why.
inline std::unique_ptr<SimBoard> StartSamplePrinterBoard(const std::string& program, const std::string& control_path,
                                                         std::string& error) {
  SimBoardOptions o;
  o.program = program;
  o.record = true;
  o.args = {"-stats-interval=0"};
  o.control_path = control_path;
  o.input = false;
  auto board = std::make_unique<SimBoard>(o);
  if (!board->Started()) {
    error = board->Error();
    return nullptr;
  }
  for (const char* model : {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2",
                            "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=100 tau=6"}) {
    if (const std::string reply = board->Control(model); reply != "ok") {
      error = std::string(model) + ": " + reply;
      return nullptr;
    }
  }
  return board;
}

}  // namespace e2e
