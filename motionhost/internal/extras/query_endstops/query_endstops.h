// The "query_endstops" printer object: the list of every endstop that rails and probes
// set up, each under the name it is reported by, and their current states for the
// console (QUERY_ENDSTOPS, M119), for API clients ("query_endstops/status") and in the
// printer status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::webhooks {
class WebRequest;
}

namespace zelto::query_endstops {

// The print time of the "toolhead" object's last queued move; none for an object that
// is not a tool head. Filled by the program's start-up code (the tool head is built on
// the rails, which list their endstops here, so this package cannot name it).
inline std::function<std::optional<double>(configfile::PrinterObject&)> LastMoveTime;

class QueryEndstops : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  struct Entry {
    pins::PinObjectPtr endstop;
    std::string name;
  };
  struct State {
    std::string name;
    int triggered = 0;
  };

  static common::Result<std::shared_ptr<QueryEndstops>> New(const configfile::ConfigWrapper& config);

  // Lists the endstop for endstop queries.
  common::Status RegisterEndstop(pins::PinObjectPtr endstop, const std::string& name);
  // In registration order.
  const std::vector<Entry>& Endstops() const { return endstops_; }
  const std::vector<State>& LastState() const { return last_state_; }

  // Queries every endstop at the tool head's last move time into the last state.
  common::Status QueryAll();
  common::Status CmdQueryEndstops(gcode::GCodeCommand& gcmd);
  common::Status HandleStatus(webhooks::WebRequest& req);
  // {"last_query": {name: result}}
  value::Value GetStatus(double eventtime) override;

 private:
  configfile::Printer* printer_ = nullptr;
  std::vector<Entry> endstops_;
  std::vector<State> last_state_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "query_endstops".
void Register();

}  // namespace zelto::query_endstops
