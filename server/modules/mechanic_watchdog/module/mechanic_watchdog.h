// The mechanic watchdog ("mechanic-wd", module 30): ends the server when the motion
// host has shut down or failed, so that the crash handler records the motion host's
// classified error as a fatal event and the touchscreen shows it. It serves no HTTP.
//
// Every 100 ms it reads the motion host's "webhooks" object through the motion-host
// state module. A shutdown or error state ends the server with a panic carrying the
// motion host's error (3 s later when the shutdown was an emergency stop asked for over
// the API, so that whoever asked can finish first; not at all for a lost board link
// while a firmware rollback runs). Three failed reads in a row end it too, and a read
// that gets no answer within 2 s is a failed read: a hung motion host is found in
// about 6 s.
//
// On the skip-mechanic route no motion host was started, so there is nothing to watch;
// with the board's firmware down (Board.FirmwareDown) the motion host cannot reach the
// board, so there is nothing to watch either.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/requests/request_error.h"
#include "server/modules/mechanic_watchdog/module/rollback_marker.h"

namespace varnod::modules::mechanic_watchdog {

inline constexpr char kModuleName[] = "mechanic-wd";
inline constexpr char kReadFailurePanic[] = "не получилось запросить состояние 3 тика вподряд, err: ";
inline constexpr char kRequestedShutdown[] = "Shutdown due to webhooks request";
// What a board reports when the host stopped it on request; the host's state message
// can be this one instead of kRequestedShutdown when the board's report comes first.
inline constexpr char kBoardRequestedShutdownEnd[] = "' shutdown: Command request";
inline constexpr int kMaxFailedReads = 3;
inline constexpr std::int64_t kLostCommunicationWithMcu = 303;
inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::chrono::seconds kRequestedShutdownGrace{3};
inline constexpr std::chrono::seconds kReadTimeout{2};

// Whether the motion host stopped because someone asked it to (an emergency stop over
// its API), which gives the asker time to end the server with its own reason.
bool IsRequestedShutdown(std::string_view message);

// The motion host's webhooks status as a ZeltorError (its state message as the
// message), from an objects query reply; an error for fields of the wrong type.
common::Result<requests::ZeltorError> DecodeWebhooks(const common::Json& reply);

struct MechanicWatchdogOptions {
  common::Clock* clock = &common::SystemClock();
  // One objects query of "webhooks"; unset: the motion-host state module.
  std::function<common::Result<common::Json>()> read;
  // Ends the server with the panic text; unset: a panic, which never returns.
  std::function<void(const std::string& text)> terminate;
  RollbackMarker marker;
  std::chrono::nanoseconds read_timeout = kReadTimeout;
};

class MechanicWatchdog : public modframe::IDravModule {
 public:
  using Options = MechanicWatchdogOptions;

  MechanicWatchdog() : MechanicWatchdog(Options{}) {}
  explicit MechanicWatchdog(Options options);
  ~MechanicWatchdog() override;

  std::string GetName() const override { return kModuleName; }
  // Starts the watch (the port is not used).
  void Start(int port, env::Environment env) override;
  // The watch itself; returns only after it has ended the server (or on destruction).
  void loop();

 private:
  Options opts_;
  common::Signal stop_;
  std::thread task_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::mechanic_watchdog
