// What several command handlers read the same way.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::gcode_handling::commands {

// The user's swap of tools 0 and 1 ("th0_inverted"); false when unreadable.
inline bool Th0Inverted(const ActionsLib* lib) {
  if (lib->Storage == nullptr) return false;
  auto inverted = lib->Storage->GetToolhead0InvertedState();
  return inverted && *inverted;
}

inline std::int64_t CurrentTool(const ActionsLib* lib) {
  return lib->Storage != nullptr ? lib->Storage->GetCurrentTool() : 0;
}

// A parameter by its key in any case (`key` in upper case): the motion host reads the
// heater and pin words so, and a lower-case key must not slip past.
inline const std::string* ParamAnyCase(const GCode& g, std::string_view key) {
  if (!g.Params) return nullptr;
  for (const auto& [k, v] : *g.Params) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::toupper(static_cast<unsigned char>(k[i])) == static_cast<unsigned char>(key[i]);
    }
    if (same) return &v;
  }
  return nullptr;
}

}  // namespace varnod::modules::gcode_handling::commands
