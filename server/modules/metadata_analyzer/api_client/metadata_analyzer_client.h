// The client of the metadata analyser, as the touchscreen reads a job's header (slicer,
// line count, preview, the maker's slicer block). Its users fill `port` from
// ResolveModule("metadata-analyzer").
#pragma once

#include <string>

#include "common/error.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::modules::metadata_analyzer {

struct MetadataAnalyzerApiClient {
  int port = 0;

  // PUT "/metadata" with {"path"}.
  common::Result<GCodeMetadata> AnalyzeFile(const std::string& path) const;
};

}  // namespace varnod::modules::metadata_analyzer
