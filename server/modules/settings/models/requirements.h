// Named conditions on a setting: while one is unmet the setting is shown read-only and
// changes that its check criterion covers are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::settings {

struct Requirement {
  std::string Group;
  std::string Name;
  std::int32_t TargetID = 0;  // the tool of a per-tool requirement, else 0
  // True when the requirement is met; never serialised.
  std::function<bool()> ExecFunc;
};

using Requirements = std::vector<Requirement>;

// The unmet requirements, in list order.
Requirements Solve(const Requirements& requirements);

void to_json(common::Json& j, const Requirement& r);
void from_json(const common::Json& j, Requirement& r);

}  // namespace varnod::modules::settings
