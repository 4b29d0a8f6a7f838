// The preheat that the Preheat procedure starts and that survives other procedures:
// every procedure ends by setting it again (or by turning the heaters off when it is
// not on), so a procedure that used the heaters leaves the printer as the user asked.
// A print owns the heaters: once one is active the preheat is dropped.
#include <cctype>
#include <chrono>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/internal.h"

namespace varnod::modules::services::commands {
namespace {

constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";
// The tools' material profiles come from the material module's cache, which that module
// fills only once it has started: a preheat asked for right after the server's start
// (the slicer link asks for one at any time) waits a little for them rather than leave
// the bed cold. Only a little: with the material module down every preheat, and the end
// of every procedure while the preheat is on, waits this long and holds the runner,
// whose other starts are refused meanwhile.
constexpr auto kProfilesWait = std::chrono::seconds(3);
constexpr auto kProfilesPoll = std::chrono::milliseconds(250);

// The heaters off as CancelHeatup without tools does, for a print whose owner is known.
void HeatersOff(Library* lib, const PrintOwner& owner) { (void)TurnOffHeatersChecked(lib, owner, {}); }

void LogIfFailed(const common::Status& status) {
  if (!status) SERVER_LOGF("%v", status.error());
}

// The bed temperature the tools' profiles ask for, once the first tool's profile can be
// read (the others' missing ones are skipped by the reading itself).
common::Result<int> BedTemperature(Library* lib) {
  common::Clock& clock = *lib->Lib()->Clock;
  for (const auto deadline = clock.Now() + kProfilesWait; !lib->ToolMaterial(0) && clock.Now() < deadline;) {
    clock.SleepFor(kProfilesPoll);
  }
  return lib->GetMrdqTableTempForAllTools();
}

// SetPreheat for a print whose owner is known.
void Preheat(Library* lib, const PrintOwner& owner) {
  HeatersOff(lib, owner);
  storage::Storage& store = internal::Store(lib);
  LogIfFailed(store.SaveCurrentLayer(0));
  if (const auto bed = BedTemperature(lib); bed) {
    (void)internal::SetTarget(lib, kBed, *bed);
  } else {
    SERVER_LOGF("preheat: the bed stays off, its temperature is unknown: %v", bed.error());
  }

  const auto used = store.GetChamberIsUsedState();
  if (!used || !*used) {
    const double share = lib->GetMrdqChamberRecirc() / 100.0;
    LogIfFailed(lib->Lib()->GCodeQueue->SendLine(common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%f", share)));
  } else {
    LogIfFailed(lib->ensureChamberRecirculation());
  }

  if (used && !*used) {
    (void)internal::SetTarget(lib, kChamber, 0);
    return;
  }
  const auto chamber = lib->GetMrdqChamberTempForAllTools();
  if (!chamber) {
    SERVER_LOGF("%v", chamber.error());
    return;
  }
  LogIfFailed(lib->ensureChamberRecirculation());
  (void)internal::SetTarget(lib, kChamber, *chamber);
}

}  // namespace

bool isChamberHeatingEnabled(Library* lib) {
  const auto used = internal::Store(lib).GetChamberIsUsedState();
  return used && *used;
}

void SetPreheat(Library* lib) { Preheat(lib, AskPrintOwner()); }

common::Status SwitchPreheatOff(Library* lib) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  const auto fan_off = [plain](const char* line) {
    return [plain, line] {
      common::Status sent = plain->GCodeQueue->SendLine(line);
      LogIfFailed(sent);
      return sent;
    };
  };
  return TryEveryStep("preheat switch-off",
                      {[lib] {
                         internal::Store(lib).DisablePreheat();
                         return common::Ok();
                       },
                       [lib] { return TurnOffHeatersChecked(lib, {}); },
                       fan_off("SET_FAN_SPEED FAN=recirculation SPEED=0"),
                       fan_off("SET_FAN_SPEED FAN=intake SPEED=0")});
}

void RestorePreheat(Library* lib) { RestorePreheat(lib, AskPrintOwner()); }

void RestorePreheat(Library* lib, const PrintOwner& owner) {
  storage::Storage& store = internal::Store(lib);
  switch (owner.kind) {
    case PrintOwner::Kind::kPrint:
      store.DisablePreheat();
      return;
    case PrintOwner::Kind::kUnknown:
      // Whether a paused print owns the heaters cannot be told: the heat the procedure
      // raised must not stay on unwatched, so it goes off as the shut-off's does (all
      // that can be reached), and the preheat is dropped.
      store.DisablePreheat();
      HeatersOff(lib, owner);
      return;
    case PrintOwner::Kind::kNone:
      break;
  }
  if (store.GetPreheatState()) {
    Preheat(lib, owner);
    return;
  }
  store.DisablePreheat();
  HeatersOff(lib, owner);
}

void RestorePreheatPosition(Library* lib, bool keeps_bed) {
  RestorePreheatPosition(lib, keeps_bed, AskPrintOwner());
}

void RestorePreheatPosition(Library* lib, bool keeps_bed, const PrintOwner& owner) {
  storage::Storage& store = internal::Store(lib);
  // A print active, or one that cannot be ruled out, owns the heaters and the head: the
  // preheat is dropped and the head stays where it is.
  if (owner.kind != PrintOwner::Kind::kNone) {
    store.DisablePreheat();
    return;
  }
  if (!PreheatParksHead(lib, keeps_bed, owner)) return;
  ServiceToolheadParkingAxes(lib, store.GetPreheatParkingAxes());
}

bool PreheatParksHead(Library* lib, bool keeps_bed, const PrintOwner& owner) {
  if (owner.kind != PrintOwner::Kind::kNone || keeps_bed) return false;
  const storage::Storage& store = internal::Store(lib);
  return store.GetPreheatState() && isChamberHeatingEnabled(lib) && !store.GetPreheatParkingAxes().empty();
}

}  // namespace varnod::modules::services::commands
