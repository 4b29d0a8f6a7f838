// The print-list module ("printlist", port 28729): the routes over the repository.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/printlist/module/repository.h"

namespace varnod::modules::printlist {

class PrintListModule : public modframe::IDravModule {
 public:
  // `tasks_dir`: the upload folder of the print lists.
  explicit PrintListModule(std::string tasks_dir = kDefaultTasksDir) : tasksDir_(std::move(tasks_dir)) {}
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  PrintListRepository& Repository() { return *repo_; }

 private:
  void Register();

  std::string tasksDir_;
  std::optional<PrintListRepository> repo_;
  env::Environment env_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::printlist
