// The build metadata module ("build_metadata"): tells the touchscreen's about screen which
// build of the printer program runs, the version and build time fixed when it was built.
#pragma once

#include <memory>
#include <string>

#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/build_metadata/models/models.h"

namespace varnod::modules::build_metadata {

// The one reply, from the values built into the program (not the environment's copy,
// which a start-up hook could have changed).
env::BuildMetadata Current();

class BuildMetadata : public modframe::IDravModule {
 public:
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;

  // The port it serves on (a free one when started on port 0).
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::build_metadata
