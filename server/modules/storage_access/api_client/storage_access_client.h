// The client of the storage access module, through which the touchscreen reads the
// settings store and sets the nozzle types and the next print's chamber fan speeds.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "server/core/storage/storage.h"
#include "server/modules/storage_access/models/models.h"

namespace varnod::modules::storage_access {

struct StorageAccessApiClient {
  int port = 0;

  common::Result<storage::Dump> GetDump() const;
  // A store of the caller's own, in memory only, holding a copy of the dump: it neither
  // changes the server's store nor follows it.
  common::Result<std::unique_ptr<storage::Storage>> GetClonedStorage() const;
  common::Result<std::vector<NozzleSetting>> GetNozzles() const;
  common::Status SetNozzle(std::int64_t tool, std::int64_t nozzle_type) const;
  common::Result<double> GetIntake() const;
  common::Status SetIntake(int speed) const;
  common::Result<double> GetRecirculation() const;
  common::Status SetRecirculation(int speed) const;
};

StorageAccessApiClient CreateStorageAccessApiClient();

}  // namespace varnod::modules::storage_access
