// The localization module ("localization"): holds the process's current language and
// serves its locale record. The records are built in; only the choice changes.
#pragma once

#include <memory>
#include <string>

#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/localization/models/localization.h"

namespace varnod::modules::localization {

inline constexpr char kModuleName[] = "localization";
inline constexpr char kNoSuchLocale[] = "no locale with such name found";

// Makes the record of `code` current; false (and nothing changes) for an unknown code.
bool SetLocale(const std::string& code);
// The current record; RU at every start. A reader that keeps it keeps that language.
std::shared_ptr<const Localization> GetCurrentLocale();

class LocalizationModule : public modframe::IDravModule {
 public:
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::localization
