// The event-log module ("logger"): started ahead of the start-up hooks, it opens the
// event log, records the boot as a new session with its start-up event, and serves its
// HTTP engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/logger/module/eventlog_db.h"

namespace varnod::modules::logger {

inline constexpr char kDbFileName[] = "log.db";

class Logger : public modframe::IDravModule {
 public:
  std::string GetName() const override { return modframe::kLoggerName; }
  // Throws common::Panic when the event log cannot be opened or written.
  void Start(int port, env::Environment env) override;

  // The boot session this start opened.
  std::optional<std::int64_t> session() const { return session_; }

 private:
  env::Environment env_;
  EventLogDb db_;
  std::optional<std::int64_t> session_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

// The event-log file under the persistent directory.
std::string DbPath(const env::Environment& env);

}  // namespace varnod::modules::logger
