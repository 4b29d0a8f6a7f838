/*
 * When the setting is on, moves the running server log into the "logs" directory under the
 * persistent path and points the logger and the environment there. OnStart reads the setting and
 * swapLogToOtherFile does the work in a fixed order: set the previous log aside, move the current
 * one into its place, reopen it, then publish the new paths.
 */
#include "server/hooks/startup/redirect_logs/redirect_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "common/civiltime.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"

namespace varnod::hooks {

namespace {

// lstat does not follow links, so even a dangling link counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Normalizing removes doubled slashes: "/data/" and "logs" give "/data/logs".
std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

RedirectLogs::RedirectLogs()
    : RedirectLogs([] { return storage::SharedStorage().GetDebugLogToPersistantStorage(); }, kServerLogPath) {}

RedirectLogs::RedirectLogs(std::function<common::Result<bool>()> setting, std::string server_log)
    : setting_(std::move(setting)), server_log_(std::move(server_log)) {}

common::Status RedirectLogs::OnStart(env::Environment& env) {
  auto on = setting_();
  // A setting that cannot be read counts as off.
  if (!on || !*on) return common::Ok();
  return swapLogToOtherFile(env);
}

std::string oldFileName(const std::string& dir, std::chrono::system_clock::time_point modified) {
  const common::CivilTime local = common::LocalCivilTime(modified);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d", local.year, local.month, local.day, local.hour);
  std::string name = common::Sprintf("dravserver-%s.log", std::string(stamp));
  for (int n = 1; Exists(Join(dir, name)); ++n) {
    name = common::Sprintf("dravserver-%s.log.%d", std::string(stamp), n);
  }
  return Join(dir, name);
}

common::Status RedirectLogs::swapLogToOtherFile(env::Environment& env) {
  const std::string dir = Join(env.Storage.PersistantPath, "logs");
  if (auto made = common::CreateDirectoriesDurably(dir); made && *made) ::chmod(dir.c_str(), 0755);
  const std::string target = Join(dir, "dravserver.log");
  // This must precede the next rename, which would replace the previous log.
  if (auto stamp = common::StatFile(target, /*follow_links=*/false)) {
    (void)std::rename(target.c_str(), oldFileName(dir, stamp->modified).c_str());
  }
  // Across file systems this fails and the earlier lines stay in the temporary log.
  (void)std::rename(server_log_.c_str(), target.c_str());
  // O_APPEND continues after the early lines just moved here; O_CREAT covers a move that failed.
  // O_NOFOLLOW refuses a link at this name.
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    modframe::FatalLine(common::Sprint("Unable to set logfile:", " ", std::string(std::strerror(errno))));
  }
  // The descriptor is closed next, so logging relies on SetLogFd keeping its own duplicate.
  modframe::SetLogFd(fd);
  ::close(fd);
  env.Storage.LogDirPath = dir;
  env.ZeltoSettings.ZeltoLogPath = Join(dir, "mechanic.log");
  ::setenv("DRAV_PRINT_PPROF_DIR", Join(dir, "pprof").c_str(), 1);
  return common::Ok();
}

}  // namespace varnod::hooks
