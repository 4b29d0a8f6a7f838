// One configuration recipe per printer model: the machine sections, the driver sections
// and the tool-head block in the model's own order, joined by the separator. Each reads
// only the main board's communication type, the first tool head, the filament-control
// entries and whether the model has a chamber; none changes the model.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "server/core/configgen/generation.h"
#include "server/core/hwdata/printer.h"

namespace varnod::configgen {

// Between two entries: an empty line, the comment "#-------", an empty line.
inline constexpr std::string_view kEntrySeparator = "\n\n#-------\n\n";

// The CAN UUID of the type-13 print head, and the name of its microcontroller.
inline constexpr std::string_view kKproS3CanUuid = "e3add69cad70";

common::Result<std::string> CreateVKM_21(const hwdata::Printer& printer, const Generation& gen);        // 15, 19
common::Result<std::string> CreateVKM_PRO_21(const hwdata::Printer& printer, const Generation& gen);    // 14
common::Result<std::string> CreateVK_PRO_21_LC(const hwdata::Printer& printer, const Generation& gen);  // 16
common::Result<std::string> CreateK_S2(const hwdata::Printer& printer, const Generation& gen);          // 11
common::Result<std::string> CreateKPRO_S2(const hwdata::Printer& printer, const Generation& gen);       // 12
common::Result<std::string> CreateKPRO_S1(const hwdata::Printer& printer, const Generation& gen);       // 4
// Works on a copy of the first head with kKproS3CanUuid set; the model keeps what it holds.
common::Result<std::string> CreateKPRO_S3_1(const hwdata::Printer& printer, const Generation& gen);     // 13

}  // namespace varnod::configgen
