#include "server/modules/logger/module/logger.h"

#include <filesystem>

#include "server/core/modframe/log.h"

namespace varnod::modules::logger {

std::string DbPath(const env::Environment& env) {
  return (std::filesystem::path(env.Storage.PersistantPath) / kDbFileName).string();
}

void Logger::Start(int port, env::Environment env) {
  env_ = std::move(env);
  db_ = EventLogDb::OpenOrCreate(DbPath(env_));
  session_ = db_.StartSession();

  engine_ = webengine::NewModuleEngine(GetName());
  engine_.engine->Use(webengine::PrivateAuthValidator(env_.Communication.PrivateCommsToken));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(GetName() + ": " + st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<Logger>(); }

}  // namespace varnod::modules::logger
