// The module registry (process-wide) and the printer registry (one per host cycle):
// every printer object by name, named events with their handlers, the printer's state
// and error status, the run result that ends the cycle, the start arguments, the
// cycle's reactor and the background log writer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/queuelogger/queuelogger.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::printer {

using configfile::ConfigWrapper;
using configfile::EventHandler;
using configfile::Object;
using configfile::ObjectPtr;
using configfile::PrinterObject;

// State texts.
inline constexpr std::string_view kMessageReady = "Printer is ready";
inline constexpr std::string_view kMessageStartup =
    "\nPrinter is not ready\nThe zelto host software is attempting to connect.  Please\nretry in a few moments.\n";

using LoadFunc = std::function<common::Result<ObjectPtr>(const ConfigWrapper&)>;

// How a module builds its object: LoadConfig for a section named by the module name
// alone, LoadConfigPrefix for a section with further words. Either may be empty.
struct Module {
  LoadFunc load_config;
  LoadFunc load_config_prefix;
};

// Registration under an existing name replaces the earlier record.
void RegisterModule(const std::string& name, Module module);
std::optional<Module> LookupModule(const std::string& name);
std::vector<std::string> RegisteredModules();

// The error classification kept as the printer's error status.
struct Classification {
  value::Value id;
  value::List arguments;
};

// Hooks filled by the program's start-up code before any registry exists, and only
// read afterwards. Empty hooks disable their use.
// The classifier gets an error (as a value) or a text.
inline std::function<Classification(const value::Value&)> ClassifyErrorFn;
// Builders of the simulated probe and filament sensor of calculator mode; they raise
// instead of returning an error.
inline std::function<ObjectPtr(const ConfigWrapper&)> SimulatedProbeLoader;
inline std::function<ObjectPtr(const ConfigWrapper&)> SimulatedFilamentSensorLoader;

// Sent on a shutdown before "zelto:shutdown", so before the emergency stop goes to the
// microcontrollers: the last commands a board still carries out (outputs that only the
// host can set to their shutdown value). The handlers must not wait for an answer: the
// stop is not to be delayed. A board that shut itself down takes nothing any more.
inline constexpr std::string_view kBeforeEmergencyStopEvent = "zelto:before_emergency_stop";

class Printer final : public configfile::Printer, public configfile::RolloverInfoSetter {
 public:
  Printer(reactor::Reactor* reactor, std::shared_ptr<queuelogger::QueueListener> bglogger,
          std::shared_ptr<value::Map> start_args);

  // configfile::Printer
  common::Status AddObject(const std::string& name, ObjectPtr obj) override;
  common::Error CommandErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const override;
  common::Error ConfigErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const override;
  reactor::Reactor* GetReactor() const override { return reactor_; }
  const value::Map& GetStartArgs() const override { return *start_args_; }
  std::pair<std::string, std::string> GetStateMessage() const override;
  void InvokeShutdown(const std::string& message, const value::Value& details = {}) override;
  bool IsShutdown() const override;
  common::Result<ObjectPtr> LoadObject(const ConfigWrapper& config, const std::string& section,
                                       std::optional<ObjectPtr> default_value = std::nullopt) override;
  common::Result<ObjectPtr> LookupObject(const std::string& name) const override;
  ObjectPtr LookupObjectDefault(const std::string& name, ObjectPtr default_value) const override;
  std::vector<Object> LookupObjects(const std::string& module) const override;
  void RegisterEventHandler(const std::string& event, EventHandler handler) override;
  std::vector<common::Result<value::Value>> SendEvent(const std::string& event,
                                                      std::span<const value::Value> args = {}) override;

  // configfile::RolloverInfoSetter
  void SetRolloverInfo(const std::string& name, const std::string& text, bool log) override;

  std::vector<Object> Objects() const { return LookupObjects(""); }
  // {"classified_error", "arguments"}: null until the first error.
  value::Value GetErrorStatus() const;
  void SetState(const std::string& text, const std::optional<common::Error>& error = std::nullopt);
  void UpdateErrorMsg(const std::string& old_text, const std::string& new_text);
  // Any thread: the shutdown runs on the reactor.
  void InvokeAsyncShutdown(const std::string& message, const value::Value& details);
  // The first request wins; the reactor is ended in every case.
  void RequestExit(const std::string& result);
  std::string GetRunResult() const;
  void SetRunResult(const std::string& result);
  const std::shared_ptr<queuelogger::QueueListener>& GetBgLogger() const { return bglogger_; }
  // "Printer(state=%q, objects=%d)"
  std::string String() const;

 private:
  void SetStateFrom(const std::string& text, const value::Value& classify);

  std::shared_ptr<queuelogger::QueueListener> bglogger_;
  std::shared_ptr<value::Map> start_args_;
  reactor::Reactor* reactor_;

  mutable std::shared_mutex state_mu_;
  std::string state_message_{kMessageStartup};
  value::Value classified_error_;
  value::Value error_arguments_;
  // Written under state_mu_; read without it by IsShutdown, which the calculator asks
  // after every line of a job.
  std::atomic<bool> in_shutdown_state_{false};

  mutable std::mutex run_mu_;
  std::string run_result_;

  std::mutex event_mu_;
  std::map<std::string, std::vector<EventHandler>> event_handlers_;

  mutable std::shared_mutex object_mu_;
  std::vector<std::string> object_names_;
  std::map<std::string, ObjectPtr> objects_;
};

}  // namespace zelto::printer
