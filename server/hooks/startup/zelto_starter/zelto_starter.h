// The motion-host launcher: the last start-up hook and the only place where the server
// starts the printer's motion host. It writes the motion host's configuration from the
// hardware model, ends earlier instances, starts the motion host once (pinned to
// processors 2 and 3) and waits until it answers "info" with the state "ready". It does
// not watch the motion host afterwards: every module holds its own connection and
// redials it when the motion host restarts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/storage/storage.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

inline constexpr common::ErrorKind kZeltoStarterError{"zelto_starter"};

inline constexpr char kZeltoTtyPath[] = "/tmp/printer.serial";
inline constexpr char kZeltoAffinityMask[] = "0xC";
inline constexpr char kUnableToStart[] = "[CORE] Unable to start because of an reoccuring issue";
inline constexpr char kSocketNotCreated[] = "Unable to start zelto: socket was not created within 60 seconds";

struct ZeltoStarterOptions {
  // Every pause and reply wait goes through this clock.
  common::Clock* clock = &common::SystemClock();
  // The settings store the configuration's heater coefficients come from; null means
  // the shared store.
  const storage::Storage* store = nullptr;
  // Starts the prepared command and does not wait for it. The default spawns it in a
  // process group of its own and reaps it when it ends.
  std::function<common::Status(const env::Command&)> start_process;
  // What a failed start does; the default ends the server with a panic.
  std::function<void(const std::string& text)> on_start_failure;
  // Ends motion hosts that are still running; the default is KillEarlierInstances.
  std::function<void(const env::ZeltoEnv&)> kill_earlier;
  // Given the motion host's socket before anything is started there; the default is
  // SwitchHeatersOffOnStop.
  std::function<void(const std::string& socket_path)> on_stop;

  int attempts = 11;
  int dials = 62;
  common::Clock::Duration dial_pause = std::chrono::seconds(1);
  common::Clock::Duration reply_timeout = std::chrono::seconds(2);
  common::Clock::Duration info_pause = std::chrono::seconds(1);
};

class ZeltoStarter : public IDravStartupHook {
 public:
  ZeltoStarter();
  explicit ZeltoStarter(ZeltoStarterOptions options);

  const char* Name() const override { return "zelto_starter"; }
  common::Status OnStart(env::Environment& env) override;

  // Starts the process on a task of its own and returns at once; a start that fails
  // ends the server with "[Core] Crashed with error:%s".
  void PanicOnCommandExit(const env::Command& command);
  // Up to 11 attempts of dialling and asking for the state; the motion host is not
  // started again between them.
  common::Status EnsureProperLaunch(const env::Environment& env);
  // A live connection to the motion host's socket; after 62 failed dials, one second
  // apart, the server ends.
  std::unique_ptr<zeltoconn::ZeltoConnection> WaitForZeltoSocketCreation(const env::Environment& env);
  // Asks "info" until the state is "ready" (true) or the attempt fails (false); when no
  // reply comes, `conn` is ended (null) before the failure is logged.
  bool WaitForReady(std::unique_ptr<zeltoconn::ZeltoConnection>& conn);

  // The seven arguments the motion host is started with.
  static std::vector<std::string> ZeltoArgs(const env::ZeltoEnv& settings);
  // "taskset" with the affinity mask, the start command's program and its arguments.
  static env::Command PrepareCommand(const env::ZeltoEnv& settings);

 private:
  ZeltoStarterOptions opts_;
};

// Spawns `command` (looked up in PATH) in a new process group, with the server's
// standard streams, environment and working directory. The child is reaped by a task
// of its own when it ends; nothing else waits for it.
common::Status SpawnDetached(const env::Command& command);

// Makes the server's stop (SIGTERM, SIGINT) switch every heater and fan off through the
// motion host at `socket_path`, the one the modules drive, before the process ends. The
// first call registers; later ones change nothing.
void SwitchHeatersOffOnStop(const std::string& socket_path);

// Ends the motion hosts this process or an earlier server left running: processes
// whose executable is exactly the motion-host program, and those running exactly the
// start script (with their process group). Nothing is matched by a loose name, so no
// unrelated process that merely mentions the name is touched. Waits up to 2 s for them
// to be gone, so that a dying instance cannot remove the new instance's socket.
void KillEarlierInstances(const env::ZeltoEnv& settings);

}  // namespace varnod::hooks
