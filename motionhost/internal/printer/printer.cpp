/*
 * Holds the process-wide module registry and the Printer, which keeps named objects, dispatches
 * events and tracks the ready, startup, error or shutdown state. Modules are registered by name
 * first; LoadObject then picks the loader for a config section, runs it and stores the result for
 * later lookups. SetStateFrom keeps the first error text, and InvokeShutdown adds a one-time flag
 * and three rounds of handlers. Objects, handlers, state and run result have separate mutexes, and
 * loaders and event handlers are called with these released.
 */
#include "motionhost/internal/printer/printer.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/util/util.h"

namespace zelto::printer {
namespace {

struct ModuleRegistry {
  std::shared_mutex mu;
  std::map<std::string, Module> modules;
};

// Created on first use, so modules can register from static initializers in any order, and never
// destroyed, so lookups still work while the process exits.
ModuleRegistry& Registry() {
  static ModuleRegistry* r = new ModuleRegistry();  // lives for the process
  return *r;
}

bool IsReadyOrStartup(std::string_view text) { return text == kMessageReady || text == kMessageStartup; }

}  // namespace

void RegisterModule(const std::string& name, Module module) {
  auto& r = Registry();
  std::unique_lock lock(r.mu);
  r.modules[name] = std::move(module);
}

std::optional<Module> LookupModule(const std::string& name) {
  auto& r = Registry();
  std::shared_lock lock(r.mu);
  auto it = r.modules.find(name);
  if (it == r.modules.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> RegisteredModules() {
  auto& r = Registry();
  std::shared_lock lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, m] : r.modules) names.push_back(name);
  return names;
}

// A null start_args becomes an empty map, so the methods below search it without a null test. A
// null reactor is kept as it is and tested before use.
Printer::Printer(reactor::Reactor* reactor, std::shared_ptr<queuelogger::QueueListener> bglogger,
                 std::shared_ptr<value::Map> start_args)
    : bglogger_(std::move(bglogger)),
      start_args_(start_args ? std::move(start_args) : std::make_shared<value::Map>()),
      reactor_(reactor) {}

common::Status Printer::AddObject(const std::string& name, ObjectPtr obj) {
  std::unique_lock lock(object_mu_);
  if (objects_.count(name) != 0) {
    return common::Fail(errors::NewConfigError("Printer object '%s' already created", name));
  }
  // The map serves lookups by name and the vector keeps creation order; both change under one
  // lock, so LookupObjects can fetch a listed name with at().
  objects_[name] = std::move(obj);
  object_names_.push_back(name);
  return common::Ok();
}

common::Error Printer::CommandErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const {
  return errors::NewArgs(errors::kCommandError, format, args);
}

common::Error Printer::ConfigErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const {
  return errors::NewArgs(errors::kConfigError, format, args);
}

common::Result<ObjectPtr> Printer::LookupObject(const std::string& name) const {
  std::shared_lock lock(object_mu_);
  auto it = objects_.find(name);
  if (it == objects_.end()) return common::Fail(errors::NewConfigError("Unknown config object '%s'", name));
  return it->second;
}

ObjectPtr Printer::LookupObjectDefault(const std::string& name, ObjectPtr default_value) const {
  std::shared_lock lock(object_mu_);
  auto it = objects_.find(name);
  return it == objects_.end() ? default_value : it->second;
}

std::vector<Object> Printer::LookupObjects(const std::string& module) const {
  std::shared_lock lock(object_mu_);
  std::vector<Object> out;
  if (module.empty()) {
    for (const auto& n : object_names_) out.push_back({n, objects_.at(n)});
    return out;
  }
  if (auto it = objects_.find(module); it != objects_.end()) out.push_back({module, it->second});
  // The blank in the prefix limits matches to sections of this module: "fan" finds "fan" and "fan
  // left" but not "fan_x left".
  std::string prefix = module + " ";
  for (const auto& n : object_names_) {
    if (n.starts_with(prefix)) out.push_back({n, objects_.at(n)});
  }
  return out;
}

common::Result<ObjectPtr> Printer::LoadObject(const ConfigWrapper& config, const std::string& section,
                                              std::optional<ObjectPtr> default_value) {
  {
    std::shared_lock lock(object_mu_);
    // A stored section is returned without loading it again. The lock ends with this block because
    // AddObject below needs it exclusively, and a loader may call back into the printer.
    if (auto it = objects_.find(section); it != objects_.end()) return it->second;
  }
  std::string module_name = section.substr(0, section.find(' '));
  bool single_word = section.find(' ') == std::string::npos;
  ConfigWrapper view = config.GetSection(section);

  const value::Value* calc = start_args_->Find("time_calculator");
  if (calc != nullptr && util::Truthy(*calc)) {
    std::function<ObjectPtr(const ConfigWrapper&)> loader;
    if (module_name == "probe" || module_name == "bltouch" || module_name == "load_cell_probe") {
      loader = SimulatedProbeLoader;
    } else if (module_name == "optical_encoder" || module_name == "dravik_magnetic_filament_sensor") {
      loader = SimulatedFilamentSensorLoader;
    }
    if (loader) {
      ObjectPtr obj = loader(view);
      RETURN_IF_ERROR(AddObject(section, obj));
      return obj;
    }
  }

  if (auto module = LookupModule(module_name)) {
    // "probe" uses load_config, while "fan left" uses load_config_prefix of module "fan". A module
    // without the needed function is treated like an unknown one and falls through to the default.
    const LoadFunc& load = single_word ? module->load_config : module->load_config_prefix;
    if (load) {
      ObjectPtr obj = TRY(load(view));
      RETURN_IF_ERROR(AddObject(section, obj));
      return obj;
    }
  }
  // A default that holds a null pointer still counts as given, so a caller can ask for null
  // instead of an error.
  if (default_value) return *default_value;
  return common::Fail(errors::NewConfigError("Unable to load module '%s'", section));
}

void Printer::RegisterEventHandler(const std::string& event, EventHandler handler) {
  std::lock_guard lock(event_mu_);
  event_handlers_[event].push_back(std::move(handler));
}

std::vector<common::Result<value::Value>> Printer::SendEvent(const std::string& event,
                                                             std::span<const value::Value> args) {
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(event_mu_);
    // Handlers run from a copy with the lock released, so they may register handlers or send
    // events themselves; a handler added meanwhile is not called in this round.
    if (auto it = event_handlers_.find(event); it != event_handlers_.end()) handlers = it->second;
  }
  std::vector<common::Result<value::Value>> results;
  results.reserve(handlers.size());
  for (const auto& h : handlers) results.push_back(h(args));
  return results;
}

std::pair<std::string, std::string> Printer::GetStateMessage() const {
  std::shared_lock lock(state_mu_);
  std::string state;
  if (state_message_ == kMessageReady) {
    state = "ready";
  } else if (state_message_ == kMessageStartup) {
    state = "startup";
  } else {
    // The flag is written under state_mu_ as well, so a relaxed load is enough here; IsShutdown
    // reads it without the lock and uses acquire.
    state = in_shutdown_state_.load(std::memory_order_relaxed) ? "shutdown" : "error";
  }
  return {state_message_, state};
}

value::Value Printer::GetErrorStatus() const {
  std::shared_lock lock(state_mu_);
  return value::Map{{"classified_error", classified_error_}, {"arguments", error_arguments_}};
}

bool Printer::IsShutdown() const { return in_shutdown_state_.load(std::memory_order_acquire); }

void Printer::SetState(const std::string& text, const std::optional<common::Error>& error) {
  SetStateFrom(text, error ? value::Value(*error) : value::Value(text));
}

void Printer::SetStateFrom(const std::string& text, const value::Value& classify) {
  {
    std::unique_lock lock(state_mu_);
    // The first error text and its classification stay for the rest of the cycle.
    if (IsReadyOrStartup(state_message_)) {
      // Runs while state_mu_ is held exclusively, so ClassifyErrorFn must not call this printer's
      // state methods.
      if (!IsReadyOrStartup(text) && ClassifyErrorFn) {
        Classification c = ClassifyErrorFn(classify);
        classified_error_ = c.id;
        error_arguments_ = value::Value(c.arguments);
      }
      state_message_ = text;
    }
  }
  // Applies even when the text above was not stored. In this mode any text but the ready message
  // ends the reactor, and an earlier run result is kept.
  if (text != kMessageReady && start_args_->Contains("debuginput")) {
    {
      std::lock_guard lock(run_mu_);
      if (run_result_.empty()) run_result_ = "error_exit";
    }
    if (reactor_ != nullptr) reactor_->End();
  }
}

void Printer::UpdateErrorMsg(const std::string& old_text, const std::string& new_text) {
  std::unique_lock lock(state_mu_);
  // The text is replaced only if it is still the one the caller names, so a late update can't
  // overwrite a different error; ready and startup texts are neither replaced nor set here.
  if (state_message_ != old_text || IsReadyOrStartup(state_message_) || IsReadyOrStartup(new_text)) return;
  state_message_ = new_text;
  lock.unlock();
  logging::Errorf("%s", new_text);
}

void Printer::InvokeShutdown(const std::string& message, const value::Value& details) {
  if (IsShutdown()) return;
  logging::Errorf("Transition to shutdown state: %s", message);
  {
    std::unique_lock lock(state_mu_);
    // Checked again under the lock: of two callers that both passed the first test, one continues
    // and the handlers run once.
    if (in_shutdown_state_.load(std::memory_order_relaxed)) return;
    in_shutdown_state_.store(true, std::memory_order_release);
  }
  // A microcontroller's shutdown carries its reason, which classifies better than the
  // general message.
  const value::Value* reason = details.Find("reason");
  SetStateFrom(message, reason != nullptr ? *reason : value::Value(message));

  std::optional<reactor::PreventPause> guard;
  if (reactor_ != nullptr) guard.emplace(reactor_->AssertNoPause());
  std::vector<EventHandler> before_stop_handlers;
  std::vector<EventHandler> shutdown_handlers;
  std::vector<EventHandler> analyze_handlers;
  {
    std::lock_guard lock(event_mu_);
    if (auto it = event_handlers_.find(std::string(kBeforeEmergencyStopEvent)); it != event_handlers_.end()) {
      before_stop_handlers = it->second;
    }
    if (auto it = event_handlers_.find("zelto:shutdown"); it != event_handlers_.end()) shutdown_handlers = it->second;
  }
  // The microcontrollers' shutdown handlers send the emergency stop, after which a
  // board refuses every command: what must still reach a board goes out first.
  for (const auto& h : before_stop_handlers) {
    // An exception is logged and the loop goes on, so one failing handler can't keep the later
    // ones, or the next rounds, from running.
    try {
      (void)h({});
    } catch (...) {
      logging::Exceptionf("Exception during shutdown handler");
    }
  }
  for (const auto& h : shutdown_handlers) {
    try {
      (void)h({});
    } catch (...) {
      logging::Exceptionf("Exception during shutdown handler");
    }
  }
  {
    std::lock_guard lock(event_mu_);
    // Read only now, so handlers registered during the earlier rounds are included. Unlike those
    // rounds, this one passes the message and details.
    if (auto it = event_handlers_.find("zelto:analyze_shutdown"); it != event_handlers_.end()) {
      analyze_handlers = it->second;
    }
  }
  const value::Value args[] = {value::Value(message), details};
  for (const auto& h : analyze_handlers) {
    try {
      (void)h(args);
    } catch (...) {
      logging::Exceptionf("Exception in analyze_shutdown handler");
    }
  }
}

void Printer::InvokeAsyncShutdown(const std::string& message, const value::Value& details) {
  if (reactor_ == nullptr) return;
  // Message and details are captured by value because the caller's objects may be gone when the
  // callback runs; the printer itself must still exist then.
  reactor_->RegisterAsyncCallback([this, message, details](double) {
    InvokeShutdown(message, details);
    return value::Value();
  });
}

void Printer::RequestExit(const std::string& result) {
  {
    std::lock_guard lock(run_mu_);
    // The first non-empty result wins here, whereas SetRunResult overwrites.
    if (run_result_.empty()) run_result_ = result;
  }
  if (reactor_ != nullptr) reactor_->End();
}

std::string Printer::GetRunResult() const {
  std::lock_guard lock(run_mu_);
  return run_result_;
}

void Printer::SetRunResult(const std::string& result) {
  std::lock_guard lock(run_mu_);
  run_result_ = result;
}

void Printer::SetRolloverInfo(const std::string& name, const std::string& text, bool log) {
  if (log) logging::Infof("%s", text);
  if (bglogger_) bglogger_->SetRolloverInfo(name, text);
}

std::string Printer::String() const {
  // State and count are read under separate locks, one after the other, so they may come from
  // slightly different moments.
  std::string state = GetStateMessage().first;
  std::size_t count;
  {
    std::shared_lock lock(object_mu_);
    count = objects_.size();
  }
  return common::Sprintf("Printer(state=%q, objects=%d)", state, count);
}

}  // namespace zelto::printer
