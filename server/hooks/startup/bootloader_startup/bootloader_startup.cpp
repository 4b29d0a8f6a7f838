#include "server/hooks/startup/bootloader_startup/bootloader_startup.h"

#include <sys/wait.h>

#include <cerrno>

#include "common/format.h"
#include "server/core/childproc/child_process.h"
#include "server/core/hwdata/printer_factory.h"
#include "common/json.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/module.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/mileage/module/mileage_sync.h"

namespace varnod::hooks {

BootloaderStartup::BootloaderStartup() : BootloaderStartup(BootloaderStartupOptions{}) {}

BootloaderStartup::BootloaderStartup(BootloaderStartupOptions options) : opts_(std::move(options)) {
  if (opts_.clock == nullptr) opts_.clock = &common::SystemClock();
  if (!opts_.run) opts_.run = RunProgram;
}

hwdata::HardwareConfig UnpackHardwareConfig(std::uint32_t hwcfg) {
  auto nibble = [hwcfg](int i) { return static_cast<std::uint8_t>((hwcfg >> (4 * i)) & 0xF); };
  return {nibble(0), nibble(1), nibble(2), nibble(3), nibble(4), nibble(5)};
}

int RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  pid_t pid = -1;
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  if (childproc::Spawn({.program = argv[0], .args = rest}, pid) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<bootloader::StateInfo> BootloaderStartup::bootloaderState(const bootloader::Client& client) const {
  auto state = client.GetState();
  if (!state) return std::nullopt;
  return *std::move(state);
}

void BootloaderStartup::resetMCU(const std::string& application_address) const {
  opts_.run({"python3", kMcuResetScript, application_address});
}

std::optional<bootloader::StateInfo> BootloaderStartup::waitForBootloader(const bootloader::Client& client) const {
  for (int check = 0; check < opts_.bootloader_checks; ++check) {
    if (auto state = bootloaderState(client)) return state;
    opts_.clock->SleepFor(opts_.check_pause);
  }
  modframe::LogLine("WARNING: bootloader did not come up after 60s, proceeding anyway...");
  return std::nullopt;
}

bool BootloaderStartup::waitForPing(const std::string& address) const {
  SERVER_LOGF("waiting for %s to respond to ping...", address);
  for (int attempt = 1; opts_.run({"ping", "-c", "1", "-W", "1", address}) != 0; ++attempt) {
    if (attempt >= opts_.ping_attempts) {
      SERVER_LOGF("%s did not respond to ping after %d attempts", address, attempt);
      return false;
    }
    opts_.clock->SleepFor(opts_.ping_pause);
  }
  SERVER_LOGF("%s responded to ping", address);
  return true;
}

void BootloaderStartup::reportFirmwareDown(const bootloader::Client& client, const std::string& started_state) const {
  // A firmware that did not start leaves the board in its bootloader, which says why.
  std::string bootloader_says;
  if (auto state = client.GetState()) {
    bootloader_says = common::Sprintf("state %q, firmware state %q", state->State, state->FState);
  } else {
    bootloader_says = common::Sprintf("no answer (%s)", state.error().Message());
  }
  SERVER_LOGF("bootloader startup: the firmware did not start; start.txt answered %q; bootloader: %s", started_state,
              bootloader_says);
  const std::string message = common::Sprintf(
      "the board's firmware did not start (start: %q; bootloader: %s); install the firmware again with the update",
      started_state, bootloader_says);
  const std::string data =
      common::Json{{"classified_error", 0}, {"arguments", nullptr}, {"message", message}}.dump();
  auto add_event = opts_.add_event;
  if (!add_event) {
    modframe::EnsureResolverStarter();
    const modules::logger::LoggerApiClient logger{modframe::ResolveModule(modframe::kLoggerName), {}};
    add_event = [logger](std::uint32_t code, const std::string& text) {
      return logger.AddEvent(kBootloaderEventSource, code, text);
    };
  }
  if (auto st = add_event(kFirmwareDownEventCode, data); !st) {
    SERVER_LOGF("bootloader startup: unable to report the firmware: %v", st.error());
  }
}

common::Status BootloaderStartup::OnStart(env::Environment& env) {
  if (env.Printer.Type != 0) {
    modframe::LogLine("bootloader skipped - skip mechanic");
    return common::Ok();
  }
  const bootloader::Client client(env.Board.BootloaderAddress, opts_.client_options);

  std::optional<bootloader::StateInfo> state = bootloaderState(client);
  if (!state) {
    modframe::LogLine("bootloader is dead (Zeltor running), resetting MCU...");
    resetMCU(env.Board.ApplicationAddress);
    state = waitForBootloader(client);
  }
  modframe::LogLine("bootloader is alive, getting printer info...");

  const bootloader::CpuId cpuid = TRY(client.GetCPUID());
  std::copy(cpuid.begin(), cpuid.end(), env.CPUID.begin());
  SERVER_LOGF("CPU ID: % X", std::vector<std::uint8_t>(cpuid.begin(), cpuid.end()));

  auto printer_type = client.GetFramType();
  if (!printer_type) {
    SERVER_LOGF("bootloader startup: cannot get printer type (FRAM may be uninitialised): %v", printer_type.error());
    return common::Fail(printer_type.error());
  }
  SERVER_LOGF("Printer type:  %d", *printer_type);

  const std::uint8_t driver_type = TRY(client.GetDriverType());
  SERVER_LOGF("Driver type:  %d", driver_type);

  // The boot record names the printer; without it the printer cannot be built. The
  // mileage it also carries is bookkeeping: a failed hand-over is logged, the pending
  // amounts stay for the next boot, and the server goes on.
  bootloader::FramBootInfo boot = TRY(client.GetFramBootInfo());
  storage::Storage& store = opts_.store != nullptr ? *opts_.store : storage::SharedStorage();
  modules::mileage::BootloaderMileageClient mileage_client(client);
  if (auto synced = modules::mileage::SyncPendingMileage(mileage_client, store); synced) {
    boot = *synced;
  } else {
    SERVER_LOGF("[MILEAGE] boot hand-over failed: %v", synced.error());
  }
  SERVER_LOGF("Printer serial:  %s", boot.Serial);

  const hwdata::HardwareConfig hw = UnpackHardwareConfig(boot.HWCfg);
  SERVER_LOGF("Build version:  %s", hw.String());

  env.Printer = hwdata::ConstructPrinterWithHardwareConfig(*printer_type, hw.PrintHeadRevision, hw.XYRevision,
                                                           hw.BedRevision, hw.ElectronicsRevision,
                                                           hw.AssemblyRevision, hw.DryerRevision);
  env.Printer.DriverType = driver_type;
  env.Printer.Serial = boot.Serial;

  // Reading the file starts the firmware application.
  const bootloader::ResultState started = TRY(client.StartApp());
  if (started.State != "ok") SERVER_LOGF("bootloader startup: start.txt answered state %q", started.State);
  // A board without a working application stays in its bootloader: nothing will answer
  // ping, and waiting for it only kept the server, and the update that can put a
  // firmware back, away for minutes.
  if (started.State == kNoApplication ||
      (state && (state->State == kNoApplication || state->FState == kNoApplication))) {
    SERVER_LOGF("bootloader startup: the board has no working firmware application; not waiting for %s",
                env.Board.ApplicationAddress);
    env.Board.FirmwareDown = true;
    reportFirmwareDown(client, started.State);
    return common::Ok();
  }
  modframe::LogLine("Zeltor started on MCU");
  if (!waitForPing(env.Board.ApplicationAddress)) {
    env.Board.FirmwareDown = true;
    reportFirmwareDown(client, started.State);
  }
  return common::Ok();
}

}  // namespace varnod::hooks
