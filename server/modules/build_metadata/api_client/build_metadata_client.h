// The client of the build metadata module, for the touchscreen's about screen.
#pragma once

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/modules/build_metadata/models/models.h"

namespace varnod::modules::build_metadata {

struct BuildMetadataApiClient {
  int Port = 0;
  // The version and build time of the running build.
  common::Result<env::BuildMetadata> GetBuildMetadata() const;
};

BuildMetadataApiClient CreateBuildMetadataApiClient();

}  // namespace varnod::modules::build_metadata
