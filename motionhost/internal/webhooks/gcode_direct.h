// The direct G-code endpoints: "gcode/<COMMAND>" for each command of the coordinate
// state and "gcode/batch" with up to 512 of them under one hold of the G-code mutex.
// The server sends the moves of a print this way, without writing and parsing G-code
// lines; each command may carry the job line it came from, which is handed to the
// power-loss line tracker just before the command runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/gcode_api.h"

namespace zelto::webhooks {

inline constexpr std::size_t kMaxBatchCommands = 512;

using DirectCommandMap = std::map<std::string, gcode::Handler>;

// One command ready to run.
struct DirectCommand {
  // The handler in the endpoints' table, which outlives every request.
  const gcode::Handler* handler = nullptr;
  gcode::GCodeCommand gcmd;
  PowerLossLineQueue* powerloss = nullptr;
  std::int64_t line_number = 0;
  bool has_line = false;
};

class DirectGcode : public std::enable_shared_from_this<DirectGcode> {
 public:
  // Registers the endpoints. `on_failure` runs on the reactor after a command has
  // failed, so that the coordinate state can read back the position the refused
  // move left it at (a command read from a G-code line gets the same through the
  // dispatcher's error event).
  static common::Result<std::shared_ptr<DirectGcode>> Register(printer::Printer& printer,
                                                                std::shared_ptr<gcode::GCodeDispatch> gcode,
                                                                DirectCommandMap commands,
                                                                std::function<void()> on_failure);

  // Prepares one command from its name and raw parameters; nothing runs.
  common::Result<DirectCommand> Prepare(const std::string& name, const value::Map& params) const;
  // Runs prepared commands in order under the G-code mutex; the first failure ends
  // the run.
  common::Status RunCommands(std::vector<DirectCommand>& commands);
  // The work of the endpoints, on the reactor.
  common::Status HandleCommand(const std::string& name, const value::Map& params);
  common::Status HandleBatch(const value::Map& params);

 private:
  DirectGcode(printer::Printer& printer, std::shared_ptr<gcode::GCodeDispatch> gcode, DirectCommandMap commands,
              std::function<void()> on_failure)
      : printer_(printer), gcode_(std::move(gcode)), commands_(std::move(commands)), on_failure_(std::move(on_failure)) {}

  printer::Printer& printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  DirectCommandMap commands_;
  std::function<void()> on_failure_;
};

// A parameter value as the text a G-code line would carry: True/False, texts as they
// are, integers in decimal, other numbers in their shortest form (1e+06, 2.5e-05).
std::string PyValueString(const value::Value& v);

}  // namespace zelto::webhooks
