// Moves the server log (and where the motion host will log) into the persistent log
// directory when the setting "debug_to_persistant" is on, keeping the earlier server
// log under a name stamped with its last change.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

inline constexpr char kServerLogPath[] = "/tmp/dravserver.log";

class RedirectLogs : public IDravStartupHook {
 public:
  // `setting` reads "debug_to_persistant"; `server_log` is the log of this start.
  RedirectLogs();
  RedirectLogs(std::function<common::Result<bool>()> setting, std::string server_log);
  const char* Name() const override { return "redirect_logs"; }
  common::Status OnStart(env::Environment& env) override;

 private:
  common::Status swapLogToOtherFile(env::Environment& env);
  std::function<common::Result<bool>()> setting_;
  std::string server_log_;
};

// The first free name for the kept log in `dir`: "dravserver-<stamp>.log", then
// "dravserver-<stamp>.log.1", ".2", ...; the stamp is the local date and hour of
// `modified` ("2026-12-18_14").
std::string oldFileName(const std::string& dir, std::chrono::system_clock::time_point modified);

}  // namespace varnod::hooks
