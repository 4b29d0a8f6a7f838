// The files that template prints and test runs write for the printer to read back:
// the server's own temporary folder and the tool that prints a template's tool 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration {

// The folder of the server's own temporary files below `temp_root`: "services", made
// 0700 when missing. It is refused when it is a link, no folder, not the process's own
// or open to others, since a test job placed or linked there by someone else would be
// printed.
inline constexpr char kPrivateTempDir[] = "services";
// Writes `job` as `name` into that folder: created exclusively under a temporary name,
// synced, 0644, renamed into place. Gives the file's path.
common::Result<std::string> writeTemplateFile(const std::string& temp_root, const std::string& name,
                                              std::string_view job);

// The physical tool that prints the job's tool 0: 1 when "th0_inverted" reads true on a
// printer of several tools, else 0.
std::uint32_t printingToolID(services_base::Library* lib);

}  // namespace varnod::modules::services::calibration
