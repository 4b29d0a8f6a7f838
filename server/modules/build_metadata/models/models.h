// What the build metadata module and its client share: the module's name at the resolver.
#pragma once

namespace varnod::modules::build_metadata {

inline constexpr char kModuleName[] = "build_metadata";

}  // namespace varnod::modules::build_metadata
