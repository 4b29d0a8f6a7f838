// Every server module implements IDravModule, sits at a fixed index of the module list
// and serves its own HTTP API on the resolver's port plus one plus that index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/core/env/environment.h"

namespace varnod::modframe {

class IDravModule {
 public:
  virtual ~IDravModule() = default;
  // The module's resolver name; constant.
  virtual std::string GetName() const = 0;
  // Starts the module's server (when it has one) on `port` and its tasks, and returns.
  // The module keeps its own copy of the environment.
  virtual void Start(int port, env::Environment env) = 0;
};

// One slot of the module list; empty at the index that is kept free.
using ModuleListEntry = std::shared_ptr<IDravModule>;
using ModuleList = std::vector<ModuleListEntry>;

inline constexpr int kResolverPort = 28710;
inline constexpr char kResolverName[] = "module-resolver";
inline constexpr std::size_t kModuleCount = 31;
inline constexpr std::size_t kEmptySlot = 6;
inline constexpr char kLoggerName[] = "logger";

// The port of module `index` of the list.
inline int ModulePort(std::size_t index) { return kResolverPort + 1 + static_cast<int>(index); }

// How a module's server listens.
enum class Listen { kNone, kAll, kIPv4, kLoopback };
// The listen address of `port` in the form `how` ("" for kNone).
std::string ListenAddress(Listen how, int port);

}  // namespace varnod::modframe
