// The client of the mileage module, for the about-printer screen.
#pragma once

#include "common/error.h"
#include "server/modules/mileage/models/models.h"

namespace varnod::modules::mileage {

struct MileageApiClient {
  int Port = 0;
  common::Result<Mileage> GetMileage() const;
};

MileageApiClient CreateMileageApiClient();

}  // namespace varnod::modules::mileage
