#include "server/modules/mileage/module/mileage_sync.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "common/format.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::mileage {

namespace {

std::shared_mutex g_snapshot_mu;
BootMileage g_snapshot;

common::Status ValidateBootMileage(const bootloader::FramBootInfo& info) {
  if (info.State != "ok") {
    return common::Fail(common::Errorf(kMileageError, "FRAM is not initialized: state=%q", info.State));
  }
  if (!std::isfinite(info.Mileage) || info.Mileage < 0) {
    return common::Fail(common::Errorf(kMileageError, "invalid FRAM mileage: %v", info.Mileage));
  }
  if (info.PrintTime < 0) {
    return common::Fail(common::Errorf(kMileageError, "invalid FRAM print time: %d", info.PrintTime));
  }
  return common::Ok();
}

common::Result<bootloader::FramBootInfo> ReadValidBootInfo(BootMileageClient& client) {
  bootloader::FramBootInfo info = TRY(client.GetFramBootInfo());
  RETURN_IF_ERROR(ValidateBootMileage(info));
  return info;
}

bool ValidAmount(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

BootMileage BootMileageSnapshot() {
  std::shared_lock lock(g_snapshot_mu);
  return g_snapshot;
}

common::Result<bootloader::FramBootInfo> SyncPendingMileage(BootMileageClient& client, storage::Storage& store) {
  TRY(ReadValidBootInfo(client));

  storage::Mileage pending;
  if (auto stored = store.GetPendingMileage(); stored) pending = *stored;
  if (!ValidAmount(pending.FilamentMeters) || !ValidAmount(pending.PrintTimeSeconds)) {
    const common::FmtArg record = common::FmtArg::Record(
        "storage.Mileage",
        {{"FilamentMeters", pending.FilamentMeters}, {"PrintTimeSeconds", pending.PrintTimeSeconds}});
    return common::Fail(common::Errorf(kMileageError, "invalid pending mileage: %+v", record));
  }

  const auto whole_seconds = static_cast<std::int64_t>(std::trunc(pending.PrintTimeSeconds));
  if (pending.FilamentMeters > 0 || whole_seconds > 0) {
    if (auto added = client.AddFramRunMileage(pending.FilamentMeters, whole_seconds); !added) {
      return common::Fail(common::Errorf(kMileageError, "add pending mileage: %w", added.error()));
    }
    if (auto cleared = store.CommitPendingMileage(pending.FilamentMeters, static_cast<double>(whole_seconds));
        !cleared) {
      return common::Fail(common::Errorf(kMileageError, "clear transferred mileage: %w", cleared.error()));
    }
    SERVER_LOGF("[MILEAGE] moved %v m and %d s to the board's counters", pending.FilamentMeters, whole_seconds);
  }

  TRY(ReadValidBootInfo(client));
  bootloader::FramBootInfo info = TRY(client.GetFramBootInfo());
  {
    std::unique_lock lock(g_snapshot_mu);
    g_snapshot = {info.Mileage, static_cast<double>(info.PrintTime)};
  }
  SERVER_LOGF("[MILEAGE] lifetime counters: %v m, %d s", info.Mileage, info.PrintTime);
  return info;
}

}  // namespace varnod::modules::mileage
