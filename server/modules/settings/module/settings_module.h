// The settings module ("settings", module 17): serves the settings list and applies one
// setting at a time. A change passes the setting's validating setter, then carries out
// what it implies elsewhere in the printer (night mode, speed mode) and finally the
// setting's edit hook.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::modules::settings {

inline constexpr char kModuleName[] = "settings";
inline constexpr char kNoSetter[] = "value setter is not available";
inline constexpr char kNoSpeedProfiles[] = "speed-profiles module is not available";

class SettingsModule : public modframe::IDravModule {
 public:
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  common::Status applyValue(const std::string& key, const common::Json& value);

 private:
  env::Environment env_;
  webengine::ModuleEngine engine_;
};

// Night mode's speed: slows the printer to the silent mode while night mode and its
// slowdown are on, saving the mode it replaced, and brings the saved mode back
// afterwards. True when it changed the speed mode.
common::Result<bool> syncNightModeSpeed(storage::Storage& store);
// After a night-mode setting changed: the speed mode, then the speed profiles, the
// playback and the LED are told.
common::Status applyNightMode();
// After the speed mode changed: the speed profiles apply its travel speeds.
common::Status applySpeedModeTravel();

// One error for several: their texts one per line; the first stays reachable as the
// cause, so its envelope is what a reply carries. Nothing when the list is empty.
std::optional<common::Error> JoinErrors(const std::vector<common::Error>& errors);

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::settings
