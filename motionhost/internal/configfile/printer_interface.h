// How modules see the printer registry, and the base of every printer object.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/value/value.h"

namespace zelto::reactor {
class Reactor;
}

namespace zelto::configfile {

class ConfigWrapper;

// The base of every object held by the printer registry. Capabilities (a status, a
// G-code interface, ...) are further interfaces that an object also implements and
// that callers reach with dynamic_cast.
class PrinterObject {
 public:
  virtual ~PrinterObject() = default;
};
using ObjectPtr = std::shared_ptr<PrinterObject>;

// One registered object as LookupObjects returns it.
struct Object {
  std::string name;
  ObjectPtr obj;
};

// An object with a status.
//
// Host-wide rule: GetStatus runs on the reactor thread only, and what it returns is an
// immutable snapshot (a value::Value, whose lists and maps never change once built).
// Threads other than the reactor's never call GetStatus; they ask the reactor to take
// the snapshots (RegisterAsyncCallback) and read what it hands back, so no provider
// ever races the reactor, and a reply being written on another thread cannot change.
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual value::Value GetStatus(double eventtime) = 0;
};

// An event handler takes any number of values and returns one value; a failure is
// returned as an error.
using EventHandler = std::function<common::Result<value::Value>(std::span<const value::Value>)>;

// The registry as modules see it.
class Printer {
 public:
  virtual ~Printer() = default;

  virtual common::Status AddObject(const std::string& name, ObjectPtr obj) = 0;
  virtual common::Error CommandErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const = 0;
  virtual common::Error ConfigErrorArgs(std::string_view format, std::span<const common::FmtArg> args) const = 0;
  virtual reactor::Reactor* GetReactor() const = 0;
  virtual const value::Map& GetStartArgs() const = 0;
  // The state text and the state ("startup", "ready", "error" or "shutdown").
  virtual std::pair<std::string, std::string> GetStateMessage() const = 0;
  virtual void InvokeShutdown(const std::string& message, const value::Value& details = {}) = 0;
  virtual bool IsShutdown() const = 0;
  virtual common::Result<ObjectPtr> LoadObject(const ConfigWrapper& config, const std::string& section,
                                               std::optional<ObjectPtr> default_value = std::nullopt) = 0;
  virtual common::Result<ObjectPtr> LookupObject(const std::string& name) const = 0;
  virtual ObjectPtr LookupObjectDefault(const std::string& name, ObjectPtr default_value) const = 0;
  virtual std::vector<Object> LookupObjects(const std::string& module) const = 0;
  virtual void RegisterEventHandler(const std::string& event, EventHandler handler) = 0;
  virtual std::vector<common::Result<value::Value>> SendEvent(const std::string& event,
                                                              std::span<const value::Value> args = {}) = 0;

  template <typename... Args>
  common::Error CommandError(std::string_view format, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return CommandErrorArgs(format, {});
    } else {
      const common::FmtArg list[] = {common::FmtArg(args)...};
      return CommandErrorArgs(format, std::span<const common::FmtArg>(list));
    }
  }
  template <typename... Args>
  common::Error ConfigError(std::string_view format, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return ConfigErrorArgs(format, {});
    } else {
      const common::FmtArg list[] = {common::FmtArg(args)...};
      return ConfigErrorArgs(format, std::span<const common::FmtArg>(list));
    }
  }
  // Typed look-up: the object when it exists and is a T.
  template <typename T>
  std::shared_ptr<T> LookupAs(const std::string& name) const {
    auto obj = LookupObject(name);
    if (!obj) return nullptr;
    return std::dynamic_pointer_cast<T>(*obj);
  }
};

// The registry's optional operation that keeps standing information for the log.
class RolloverInfoSetter {
 public:
  virtual ~RolloverInfoSetter() = default;
  virtual void SetRolloverInfo(const std::string& name, const std::string& text, bool log) = 0;
};

}  // namespace zelto::configfile
