// The data compiled into the module: the profile schema and the built-in profiles.
#pragma once

#include <span>
#include <string_view>

namespace varnod::modules::material_profiles {

// One file of the built-in profile set: its name in the set and its content.
struct BuiltInFile {
  std::string_view name;
  std::string_view content;
};

// The JSON Schema that every material profile must pass.
std::string_view MaterialProfileSchemaText();
// The built-in profiles, one JSON file per profile, in name order.
std::span<const BuiltInFile> BuiltInProfileFiles();

}  // namespace varnod::modules::material_profiles
