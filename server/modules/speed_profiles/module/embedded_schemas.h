// The JSON Schema documents of speed profiles, compiled into the module.
#pragma once

#include <string_view>

namespace varnod::modules::speed_profiles {

std::string_view FullSpeedProfileSchemaText();
std::string_view ShortSpeedProfileSchemaText();

}  // namespace varnod::modules::speed_profiles
