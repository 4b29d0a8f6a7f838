// The bootloader start-up hook: identifies the printer before anything talks to the
// motion microcontroller. It makes sure the board's bootloader answers (resetting the
// board when its firmware application runs instead), reads the CPU ID, printer type
// and driver type, hands the pending mileage over to the board's FRAM, builds the
// hardware model from the printer type and the board's hardware configuration, starts
// the firmware application and waits until it answers ping. A firmware that never
// answers, or that the bootloader says is not there ("no_app", from "start.txt" or its
// state), is reported (log and event) and the start goes on at once in the second case,
// so the server, and with it the firmware update, still comes up.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/bootloader/client.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {

inline constexpr char kMcuResetScript[] = "/lib/dravik/zelto/mcu_udp_reset.py";
// What the bootloader answers (in "start.txt", or as its state or firmware state) when
// the board holds no firmware application it can start: nothing will answer ping.
inline constexpr char kNoApplication[] = "no_app";

struct BootloaderStartupOptions {
  common::Clock* clock = &common::SystemClock();
  // Runs a program (looked up in PATH) to its end and gives its exit status, or -1
  // when it could not be run. The default inherits the server's standard streams.
  std::function<int(const std::vector<std::string>& argv)> run;
  // Adjustments of the bootloader client (the tests shorten its waits).
  std::vector<bootloader::Client::Option> client_options;
  // The store that holds the pending mileage; null means the shared store.
  storage::Storage* store = nullptr;
  int bootloader_checks = 60;
  common::Clock::Duration check_pause = std::chrono::seconds(1);
  common::Clock::Duration ping_pause = std::chrono::seconds(1);
  // Pings of the started firmware before the hook gives up on it (about 4 minutes; a
  // sound firmware answers within seconds).
  int ping_attempts = 120;
  // Sends an event to the event log (code, additional data). The default finds the
  // event-log module through the resolver.
  std::function<common::Status(std::uint32_t code, const std::string& data)> add_event;
};

inline constexpr std::uint8_t kBootloaderEventSource = 66;  // "B"
// Error 2000, the motion host's unclassified error: its texts show the message.
inline constexpr std::uint32_t kFirmwareDownEventCode = 2u << 30 | 2000u << 14;

class BootloaderStartup : public IDravStartupHook {
 public:
  BootloaderStartup();
  explicit BootloaderStartup(BootloaderStartupOptions options);

  const char* Name() const override { return "bootloader_startup"; }
  common::Status OnStart(env::Environment& env) override;

 private:
  // What "state.txt" says; nothing when the bootloader does not answer.
  std::optional<bootloader::StateInfo> bootloaderState(const bootloader::Client& client) const;
  void resetMCU(const std::string& application_address) const;
  // The bootloader's state once it answers; nothing when it never did.
  std::optional<bootloader::StateInfo> waitForBootloader(const bootloader::Client& client) const;
  // Whether the address answered within the attempts.
  bool waitForPing(const std::string& address) const;
  // Logs what the bootloader says of a firmware that does not answer and raises the
  // event that tells the user.
  void reportFirmwareDown(const bootloader::Client& client, const std::string& started_state) const;

  BootloaderStartupOptions opts_;
};

// The six revisions packed in the boot record's hardware configuration, four bits each
// from the lowest: print head, XY, bed, electronics, assembly, dryer.
hwdata::HardwareConfig UnpackHardwareConfig(std::uint32_t hwcfg);

// Runs argv to its end; its exit status, or -1 when it could not be started.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace varnod::hooks
