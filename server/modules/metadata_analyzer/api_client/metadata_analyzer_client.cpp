#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::metadata_analyzer {

common::Result<GCodeMetadata> MetadataAnalyzerApiClient::AnalyzeFile(const std::string& path) const {
  GCodeMetadata m;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/metadata", "PUT", common::Json(RequestAnalysis{path}), nullptr, &m));
  return m;
}

}  // namespace varnod::modules::metadata_analyzer
