// The key under which the print-time calculator files a calculation: equal inputs give
// equal keys, so a second request finds the running or finished calculation, and any
// change of what shapes an estimate (the job, the point of a running job, the essential
// settings, the speed factor and, for jobs of the maker's slicer dialect, every tool's
// speed profile and time-relevant material values) gives a new one. Every call reads its
// inputs from the modules afresh; callers run it on their own background tasks.
#pragma once

#include <string>

#include "common/error.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::gui::time_calc_cache {

inline constexpr common::ErrorKind kCacheKeyError{"time_calc_cache"};

struct CacheKeyInput {
  modules::metadata_analyzer::GCodeMetadata Metadata;  // its checksum must not be empty
  std::string ReadingID;  // the running job's reading, or empty
  bool IsMrdq = false;    // only then do the tools' profiles enter the key
  double SpeedFactor = 1;  // not above 0 counts as 1
};

// 64 lower-case hexadecimal digits, the SHA-256 of the key text.
common::Result<std::string> Build(const CacheKeyInput& input);

}  // namespace varnod::gui::time_calc_cache
