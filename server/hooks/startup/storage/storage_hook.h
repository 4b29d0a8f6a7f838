// Opens the settings store; every later hook and every module may use it afterwards.
// Before that, while nothing of the server saves yet, it sweeps the temporaries that
// saves cut short by a kill or a power cut left in the server's persistent and
// temporary folders (profiles, print lists, settings, files saved through fs-rw).
#pragma once

#include "server/core/env/environment.h"
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

class StorageInitialization : public IDravStartupHook {
 public:
  const char* Name() const override { return "storage"; }
  common::Status OnStart(env::Environment& env) override;
};

// The sweep, on the persistent and temporary paths and the folders below them.
void RemoveStaleSaveTemporaries(const env::StorageEnv& paths);

}  // namespace varnod::hooks
