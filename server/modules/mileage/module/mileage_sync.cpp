#include "server/modules/mileage/module/mileage_sync.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <string>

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

// Whether the board's counters `now` hold the begun hand-over's amounts. The board's
// counters only grow, and by nothing but these hand-overs: its print time, in whole
// seconds, tells exactly; a hand-over of filament alone is taken once the mileage has
// grown by more than half of it, which no rounding of the board's own reaches.
bool BoardHolds(const storage::MileageHandover& h, const bootloader::FramBootInfo& now) {
  if (h.PrintTimeSeconds >= 1) {
    return static_cast<double>(now.PrintTime) >= h.BoardPrintTime + h.PrintTimeSeconds;
  }
  return now.Mileage >= h.BoardMileage + h.FilamentMeters / 2;
}

// Adds the begun hand-over to the board and ends it. A failed add leaves it begun: the
// next start reads from the board's counters whether the add got there.
common::Status AddToBoard(BootMileageClient& client, storage::Storage& store, const storage::MileageHandover& h) {
  if (auto added = client.AddFramRunMileage(h.FilamentMeters, static_cast<std::int64_t>(h.PrintTimeSeconds)); !added) {
    return common::Fail(common::Errorf(kMileageError, "add pending mileage: %w", added.error()));
  }
  if (auto ended = store.EndMileageHandover(); !ended) {
    return common::Fail(common::Errorf(kMileageError, "clear transferred mileage: %w", ended.error()));
  }
  return common::Ok();
}

// A hand-over that an earlier start began and did not end (a cut, a failed add or
// write): ended when the board's counters `now` already hold it, otherwise added now.
// Says whether it added to the board (its counters are then no longer `now`).
common::Result<bool> FinishBegunHandover(BootMileageClient& client, storage::Storage& store,
                                         const bootloader::FramBootInfo& now) {
  auto begun = store.GetMileageHandover();
  if (!begun && !begun.error().Is(storage::kDecodeError)) {
    return common::Fail(common::Errorf(kMileageError, "read mileage hand-over: %w", begun.error()));
  }
  // A hand-over record that a damaged store no longer makes sense of costs its own
  // amounts, never every later start's hand-over: it is dropped, and the sync goes on.
  std::string damage;
  if (!begun) {
    damage = begun.error().Message();
  } else if (!*begun) {
    return false;
  } else if (const storage::MileageHandover& h = **begun;
             !ValidAmount(h.FilamentMeters) || !ValidAmount(h.PrintTimeSeconds) || !ValidAmount(h.BoardMileage) ||
             !ValidAmount(h.BoardPrintTime)) {
    damage = common::Sprintf("invalid amounts %v m, %v s (board at %v m, %v s)", h.FilamentMeters,
                             h.PrintTimeSeconds, h.BoardMileage, h.BoardPrintTime);
  }
  if (!damage.empty()) {
    if (auto ended = store.EndMileageHandover(); !ended) {
      return common::Fail(common::Errorf(kMileageError, "drop damaged mileage hand-over: %w", ended.error()));
    }
    SERVER_LOGF("[MILEAGE] dropped a damaged hand-over record: %v", damage);
    return false;
  }
  const storage::MileageHandover& h = **begun;
  if (BoardHolds(h, now)) {
    if (auto ended = store.EndMileageHandover(); !ended) {
      return common::Fail(common::Errorf(kMileageError, "clear transferred mileage: %w", ended.error()));
    }
    SERVER_LOGF("[MILEAGE] the board's counters hold the hand-over of %v m and %v s", h.FilamentMeters,
                h.PrintTimeSeconds);
    return false;
  }
  RETURN_IF_ERROR(AddToBoard(client, store, h));
  SERVER_LOGF("[MILEAGE] completed the hand-over of %v m and %v s", h.FilamentMeters, h.PrintTimeSeconds);
  return true;
}

}  // namespace

BootMileage BootMileageSnapshot() {
  std::shared_lock lock(g_snapshot_mu);
  return g_snapshot;
}

common::Result<bootloader::FramBootInfo> SyncPendingMileage(BootMileageClient& client, storage::Storage& store) {
  bootloader::FramBootInfo before = TRY(ReadValidBootInfo(client));
  // The next hand-over notes the counters it is added to: those after a completed one.
  if (TRY(FinishBegunHandover(client, store, before))) before = TRY(ReadValidBootInfo(client));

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
    // The store first holds the lowered pending amounts and the hand-over in one
    // write, so that after a cut at any step the next start finds either the amounts
    // still pending or a begun hand-over that it completes: each amount reaches the
    // board's counters once.
    const storage::MileageHandover handover{.FilamentMeters = pending.FilamentMeters,
                                            .PrintTimeSeconds = static_cast<double>(whole_seconds),
                                            .BoardMileage = before.Mileage,
                                            .BoardPrintTime = static_cast<double>(before.PrintTime)};
    if (auto begun = store.BeginMileageHandover(handover); !begun) {
      return common::Fail(common::Errorf(kMileageError, "begin mileage hand-over: %w", begun.error()));
    }
    RETURN_IF_ERROR(AddToBoard(client, store, handover));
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
