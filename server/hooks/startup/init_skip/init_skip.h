// The skip-mechanic route: with the option "skip-mechanic-init" the server runs on the
// testing paths with the model of printer type 14 and never talks to a motion host.
#pragma once

#include "common/flags.h"
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

// Registers "skip-mechanic-init" on the process's options.
void RegisterSkipMechanicFlag(common::FlagSet& flags);
bool SkipMechanicInit();
void SetSkipMechanicInit(bool on);

class InitSkip : public IDravStartupHook {
 public:
  const char* Name() const override { return "init_skip"; }
  common::Status OnStart(env::Environment& env) override;
};

}  // namespace varnod::hooks
