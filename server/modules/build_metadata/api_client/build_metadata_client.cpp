/*
 * Fetches the build record with a GET of "/" on the module's own port. The port is resolved from
 * the module's name when the client is created and kept for its later calls.
 */
#include "server/modules/build_metadata/api_client/build_metadata_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::build_metadata {

common::Result<env::BuildMetadata> BuildMetadataApiClient::GetBuildMetadata() const {
  env::BuildMetadata out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &out));
  return out;
}

BuildMetadataApiClient CreateBuildMetadataApiClient() { return BuildMetadataApiClient{modframe::ResolveModule(kModuleName)}; }

}  // namespace varnod::modules::build_metadata
