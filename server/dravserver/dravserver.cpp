#include "server/dravserver/dravserver.h"

#include "server/modules/logger/module/crash_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <thread>

#include "common/fileutil.h"
#include "common/flags.h"
#include "server/core/crashhandler/panic_handler.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/webengine/module_engine.h"
#include "server/dravserver/module_list.h"
#include "server/hooks/startup/bootloader_startup/bootloader_startup.h"
#include "server/hooks/startup/hook/hook.h"
#include "server/hooks/startup/init_skip/init_skip.h"
#include "server/hooks/startup/migration/migration.h"
#include "server/hooks/startup/redirect_logs/redirect_logs.h"
#include "server/hooks/startup/storage/storage_hook.h"
#include "server/hooks/startup/zelto_starter/zelto_starter.h"

namespace varnod::dravserver {

namespace {

constexpr char kLogPath[] = "/tmp/dravserver.log";

void createPaths(const env::Environment& environment) {
  for (const std::string& dir :
       {environment.Storage.TempPath, environment.Storage.PersistantPath, environment.Communication.CommsPath}) {
    // The stores below write into these folders at once; a folder lost in a power cut
    // would take their files with it.
    if (auto made = common::CreateDirectoriesDurably(dir); made && *made) ::chmod(dir.c_str(), 0755);
  }
}

std::pair<env::Environment, modframe::ModuleList> initializeDravServer() {
  SERVER_LOGF("Initialization...\n");
  env::Environment environment = env::DefaultEnv();
  modframe::ModuleList list = initializeModules();
  SERVER_LOGF("DravServer, version %s\n", environment.BuildMetadata.Version);
  SERVER_LOGF("Built on %s\n", environment.BuildMetadata.BuildTime);
  SERVER_LOGF("Loaded %d modules.\n", static_cast<int>(list.size()));
  createPaths(environment);
  return {std::move(environment), std::move(list)};
}

void startLogger(env::Environment environment) {
  const int port = modframe::ResolveModule(modframe::kLoggerName);
  if (port == 0) modframe::FatalLine("Resolver hasn't returned logger-module port");
  SERVER_LOGF("Start logger-module before hooks on %d port\n", port);
  // A fresh module object: the list's own entry is never started.
  static modframe::ModuleListEntry logger = NewLoggerModule();
  logger->Start(port, std::move(environment));
}

// The six start-up hooks in their fixed order: each later one relies on what the earlier
// ones left in the environment (the store, the log paths, the skip-mechanic route, the
// hardware model).
hooks::HookList startupHookList() {
  hooks::HookList list;
  list.push_back(std::make_unique<hooks::StorageInitialization>());
  list.push_back(std::make_unique<hooks::RedirectLogs>());
  list.push_back(std::make_unique<hooks::InitSkip>());
  list.push_back(std::make_unique<hooks::BootloaderStartup>());
  list.push_back(std::make_unique<hooks::Migration>());
  list.push_back(std::make_unique<hooks::ZeltoStarter>());
  return list;
}

void startupHooks(env::Environment& environment) {
  if (auto st = hooks::RunStartupHooks(startupHookList(), environment); !st) {
    // Ends the server through the crash path, which the crash handler records.
    throw common::Panic(st.error().Message());
  }
}

void startModules(const modframe::ModuleList& list, const env::Environment& environment) {
  for (const auto& module : list) {
    if (!module) continue;
    const std::string name = module->GetName();
    if (name == modframe::kLoggerName) continue;
    const int port = modframe::ResolveModule(name);
    SERVER_LOGF("Starting %s\n", name);
    module->Start(port, environment);
  }
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  common::FlagSet flags(args.empty() ? "varnod" : args[0]);
  bool cli = false;
  bool panic_handler = false;
  std::string openapi_export;
  flags.Bool("cli", &cli, false, "");
  flags.Bool("panic-handler", &panic_handler, false, "Запустить только обработчик аварий");
  hooks::RegisterSkipMechanicFlag(flags);
  flags.String("openapi-export", &openapi_export, "", "");

  const int log_fd = ::open(kLogPath, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) std::cerr << "Unable to set logfile: " << std::strerror(errno) << "\n";

  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  switch (flags.Parse(rest, std::cerr)) {
    case common::FlagSet::Outcome::kHelp:
      return 0;
    case common::FlagSet::Outcome::kError:
      return 2;
    case common::FlagSet::Outcome::kOk:
      break;
  }
  // The log takes standard error only now, so the option messages above reach the
  // terminal; from here on, crash reports and stray diagnostics land in the log too.
  if (log_fd >= 0) {
    modframe::SetLogFd(log_fd);
    ::close(log_fd);
  }
  webengine::SetOpenApiExportDir(openapi_export);

  if (panic_handler) {
    crashhandler::RunPanicServerChild(pathutil::kCrashFilePath, modules::logger::CrashEventServices());
  }
  crashhandler::StartPanicServerChild(cli, pathutil::kCrashFilePath);

  auto [environment, list] = initializeDravServer();
  auto [resolver, start_resolver] = modframe::PrepareResolver(list);
  start_resolver();
  modframe::EnsureResolverAnswersItself();
  startLogger(environment);

  if (cli) {
    environment = env::TestingEnv();
  } else {
    startupHooks(environment);
  }
  SERVER_LOGF("Starting all the modules.\n");
  startModules(list, environment);
  SERVER_LOGF("Happy printing! 🦊\n");
  // The test mode ends here as a process whose start-up is done: the modules' own tasks
  // end with it. Destroying the module list instead would race those tasks against the
  // modules they call in process (the file module's handlers would outlive it).
  if (cli) std::quick_exit(0);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}

}  // namespace varnod::dravserver
