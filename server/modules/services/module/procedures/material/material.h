// The material procedures: loading filament into nozzles (heat to the profiles' printing
// temperature, the filament position, then per nozzle the wait for the filament and a
// 100 mm feed) and pulling it out (heat, the filament position, per nozzle a 100 mm
// retraction, then the rest by hand), in a cold variant at the profiles' extraction
// temperature and a hot one at their printing temperature. The unload also stands once
// per tool in the hidden group, bound to that tool, so it can be started by id for one
// nozzle. All may run while a print is paused.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::material {

using services_base::Library;

// The tools of the selection that were idling at their material's idle temperature
// when the procedure began (a paused two-nozzle job keeps them there afterwards).
commands::ToolIndexes idleToolsAtServiceStart(const commands::ToolIndexes& tools, const commands::ProfileMap& profiles,
                                              Library* lib);

class LoadMaterialService : public IService, public IServiceWithSpecialID, public IServiceAvailableDuringPause {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override { return loc.Services.LoadFilament.ServiceName; }
  bool IsGCodeQueueRequired() override { return true; }
  bool IsAvailableDuringPause() override { return true; }
  std::string GetSpecialID() override { return "load_material"; }
  void Start(Library* lib) override;

 private:
  RunState run_;
};

// The cold unload; with one preset tool it is that tool's hidden entry.
class UnloadMaterialService : public IService, public IServiceWithSpecialID, public IServiceAvailableDuringPause {
 public:
  explicit UnloadMaterialService(commands::ToolIndexes selected = {}) : SelectedTools(std::move(selected)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.UnloadFilament.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  bool IsAvailableDuringPause() override { return true; }
  // "unload_material_tool_<index>" with exactly one preset tool, else "unload_material".
  std::string GetSpecialID() override;
  void Start(Library* lib) override;

  const commands::ToolIndexes SelectedTools;

 private:
  RunState run_;
};

class UnloadMaterialHotService : public IService, public IServiceAvailableDuringPause {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.UnloadFilamentHot.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  bool IsAvailableDuringPause() override { return true; }
  void Start(Library* lib) override;

 private:
  RunState run_;
};

}  // namespace varnod::modules::services::material
