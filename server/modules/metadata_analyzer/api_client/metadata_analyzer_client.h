// The client of the metadata analyzer, for the touchscreen, the slicer link and the
// procedures. Unlike the analyzer's in-process AnalyzeFile, it goes through the route,
// so it uses the job's cache and makes its preview.
#pragma once

#include <string>

#include "common/error.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::modules::metadata_analyzer {

struct MetadataAnalyzerApiClient {
  int Port = 0;  // ResolveModule("metadata-analyzer")

  // PUT /metadata; the record, or the error (and no record).
  common::Result<GCodeMetadata> AnalyzeFile(const std::string& path) const;
};

}  // namespace varnod::modules::metadata_analyzer
