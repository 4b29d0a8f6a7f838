// Opens the settings store; every later hook and every module may use it afterwards.
#pragma once

#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

class StorageInitialization : public IDravStartupHook {
 public:
  const char* Name() const override { return "storage"; }
  common::Status OnStart(env::Environment& env) override;
};

}  // namespace varnod::hooks
