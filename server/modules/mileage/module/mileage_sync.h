// The boot-time hand-over of the mileage counted while the server ran: the pending
// filament and print time of the settings store are added to the board's lifetime
// counters in its FRAM, and a snapshot of those counters is kept for the mileage
// module. Runs once per boot from the bootloader start-up hook, before any module.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "server/core/bootloader/client.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::mileage {

inline constexpr common::ErrorKind kMileageError{"mileage"};

// What the hand-over needs of the bootloader client.
class BootMileageClient {
 public:
  virtual ~BootMileageClient() = default;
  virtual common::Status AddFramRunMileage(double filament, std::int64_t seconds) = 0;
  virtual common::Result<bootloader::FramBootInfo> GetFramBootInfo() = 0;
};

// The bootloader client as a BootMileageClient.
class BootloaderMileageClient : public BootMileageClient {
 public:
  explicit BootloaderMileageClient(const bootloader::Client& client) : client_(client) {}
  common::Status AddFramRunMileage(double filament, std::int64_t seconds) override {
    return client_.AddFramRunMileage(filament, seconds);
  }
  common::Result<bootloader::FramBootInfo> GetFramBootInfo() override { return client_.GetFramBootInfo(); }

 private:
  const bootloader::Client& client_;
};

// The lifetime counters read at boot: zero until a hand-over succeeds.
struct BootMileage {
  double FilamentMeters = 0;
  double PrintTimeSeconds = 0;
};
BootMileage BootMileageSnapshot();

// Moves the pending mileage into the FRAM counters and returns the board's boot record.
// Nothing is moved when the record or the pending amounts are invalid. The store holds
// the lowered pending amounts together with the hand-over (its amounts and the board's
// counters before) before the board is asked to add them, and forgets the hand-over once
// the board has: a hand-over found begun at the next boot (a power cut, a failed add or
// write) is ended when the board's counters already hold it and added otherwise, so each
// amount is counted once whichever step a cut falls between.
common::Result<bootloader::FramBootInfo> SyncPendingMileage(BootMileageClient& client, storage::Storage& store);

}  // namespace varnod::modules::mileage
