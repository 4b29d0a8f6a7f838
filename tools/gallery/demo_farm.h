// The fake module farm's demonstration script (demo_farm.json, built into the program):
// two tools with material and speed profiles, heaters, a USB drive, nozzles, a network
// and a print-time calculation that runs to its end.
#pragma once

#include <string_view>

namespace varnod::tools::gallery {

std::string_view DemoFarmScript();

}  // namespace varnod::tools::gallery
