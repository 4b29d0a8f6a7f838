// The storage access module ("storage-access", module 22): the settings store over HTTP
// for processes that cannot use it in-process, above all the touchscreen: a dump of
// every value, the slicer-link nozzle types of the two tools and the chamber fan speeds
// that the next print sets at its start. Its errors are {"error": text}; only the print
// guard of a nozzle change answers with the module error envelope.
#pragma once

#include <memory>
#include <string>

#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/storage_access/models/models.h"

namespace varnod::modules::storage_access {

inline constexpr char kInvalidNozzle[] = "invalid nozzle setting";
inline constexpr char kFanSpeedRange[] = "fan speed must be between 0 and 100";

class StorageAccess : public modframe::IDravModule {
 public:
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::storage_access
