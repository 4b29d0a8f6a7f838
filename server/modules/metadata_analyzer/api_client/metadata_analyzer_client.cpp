#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::metadata_analyzer {

common::Result<GCodeMetadata> MetadataAnalyzerApiClient::AnalyzeFile(const std::string& path) const {
  GCodeMetadata metadata;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/metadata", "PUT",
                                           std::optional<common::Json>(common::Json{{"path", path}}), nullptr,
                                           &metadata));
  return metadata;
}

}  // namespace varnod::modules::metadata_analyzer
