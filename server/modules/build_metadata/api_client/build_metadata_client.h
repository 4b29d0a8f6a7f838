// The client of the build metadata module, for the touchscreen's about screen.
#pragma once

#include "common/error.h"
#include "server/core/env/environment.h"

namespace varnod::modules::build_metadata {

inline constexpr char kModuleName[] = "build_metadata";

struct BuildMetadataApiClient {
  int Port = 0;
  // The version and build time of the running build.
  common::Result<env::BuildMetadata> GetBuildMetadata() const;
};

BuildMetadataApiClient CreateBuildMetadataApiClient();

}  // namespace varnod::modules::build_metadata
