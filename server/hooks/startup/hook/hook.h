// A start-up hook: work that completes the shared environment after the event log has
// started and before every other module starts. Hooks hold no state.
#pragma once

#include <memory>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"

namespace varnod::hooks {

class IDravStartupHook {
 public:
  virtual ~IDravStartupHook() = default;
  virtual const char* Name() const = 0;
  // May change `env` in place; the changes reach every module started afterwards.
  virtual common::Status OnStart(env::Environment& env) = 0;
};

using HookList = std::vector<std::unique_ptr<IDravStartupHook>>;

// Runs the hooks in order; the first error stops the run and is returned.
common::Status RunStartupHooks(const HookList& hooks, env::Environment& env);

}  // namespace varnod::hooks
