#include "server/core/env/environment.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "server/core/fileutil/misc.h"

namespace varnod::env {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPrivateTokenBytes = 100;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string WorkingDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Joins path elements and cleans the result, without a trailing separator.
std::string Join(std::initializer_list<std::string> parts) {
  fs::path p;
  for (const std::string& part : parts) p /= part;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

BuildMetadata Build() { return {BuildVersion(), BuildTime()}; }

}  // namespace

Command ZeltoEnv::StartCommand(const std::vector<std::string>& args) const {
  if (!ZeltoStartPath.empty() && Exists(ZeltoStartPath)) return {ZeltoStartPath, args};
  // The motion host is a native executable: it is run directly, never through an
  // interpreter.
  return {Absolute(ZeltoPath), args};
}

Command ZeltoEnv::TimeCalcCommand(const std::vector<std::string>& args) const {
  if (!ZeltoTimeCalcPath.empty() && Exists(ZeltoTimeCalcPath)) return {ZeltoTimeCalcPath, args};
  return StartCommand(args);
}

Environment DefaultEnv() {
  Environment env;
  env.ZeltoSettings = {
      .ZeltoPath = "/usr/lib/dravik/zelto/zelto",
      .ZeltoStartPath = "/usr/lib/dravik/zelto/start_mechanic.sh",
      .ZeltoTimeCalcPath = "/usr/lib/dravik/zelto/zeltix",
      .ZeltoConfigPath = "/tmp/.c",
      .ZeltoSocketPath = "/tmp/zelto.sock",
      .ZeltoLogPath = "/tmp/mechanic.log",
  };
  env.Storage = {
      .TempPath = "/tmp/dravserver/",
      .LogDirPath = "/tmp/",
      .PersistantPath = "/storage/dravserver/",
      .MediaPath = "/media/",
      .ReadOnly = "/storage/dravserver_base/",
      .CompatStoragePath = "/storage/",
  };
  env.Communication = {
      .CommsPath = "/tmp/dravserver/comms",
      .PrivateCommsToken = fileutil::RandToken(kPrivateTokenBytes),
  };
  env.Board = {.BootloaderAddress = kDefaultBootloaderAddress, .ApplicationAddress = kDefaultApplicationAddress};
  env.BuildMetadata = Build();
  return env;
}

Environment TestingEnv() {
  const std::string cwd = WorkingDirectory();
  Environment env;
  env.ZeltoSettings = {
      .ZeltoPath = "../zeltor/zelto/zelto",
      .ZeltoStartPath = "",
      .ZeltoTimeCalcPath = "",
      .ZeltoConfigPath = Join({cwd, ".c"}),
      .ZeltoSocketPath = "/tmp/zelto.sock",
      .ZeltoLogPath = "/tmp/mechanic.log",
  };
  env.Storage = {
      .TempPath = Join({cwd, "testing", "tmp"}),
      .LogDirPath = "",
      .PersistantPath = Join({cwd, "testing", "dravserver"}),
      .MediaPath = Join({cwd, "testing", "media"}),
      .ReadOnly = Join({cwd, "testing", "readonly"}),
      .CompatStoragePath = Join({cwd, "testing", "compat"}),
  };
  env.Communication = {
      .CommsPath = "/tmp/dravserver/comms",
      .PrivateCommsToken = fileutil::RandToken(kPrivateTokenBytes),
  };
  env.Board = {.BootloaderAddress = kDefaultBootloaderAddress, .ApplicationAddress = kDefaultApplicationAddress};
  env.BuildMetadata = Build();
  return env;
}

}  // namespace varnod::env
