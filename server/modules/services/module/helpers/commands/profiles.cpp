// The material profiles of the selected tools and the targets of the other tools.
#include <functional>
#include <vector>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/internal.h"

namespace varnod::modules::services::commands {

ProfileMap GetAllProfiles(const ToolIndexes& tools, const gcode_handling::mrdq::MaterialProfilesClient& client) {
  ProfileMap profiles;
  for (std::uint32_t t : tools) {
    auto profile = client.GetToolProfile(static_cast<std::uint8_t>(t));
    if (!profile) {
      // A procedure cannot heat a nozzle to an unknown material's temperature: it ends.
      const std::string text = common::Sprintf("Не назначен профиль на сопло %d\n", t);
      SERVER_LOGF("%s", text);
      common::PanicWith(text);
    }
    profiles[t] = *profile;
  }
  return profiles;
}

void ClearTargetFromUnusedTools(const ProfileMap& profiles, Library* lib) {
  // Every unused tool is tried: a refused line for one leaves none of the others hot.
  std::vector<std::function<common::Status()>> steps;
  for (std::uint32_t t = 0; t < internal::ToolCount(lib); ++t) {
    if (profiles.contains(t)) continue;
    steps.push_back([lib, t] { return internal::SetTarget(lib, internal::ToolSection(lib, t), 0); });
  }
  (void)TryEveryStep("cannot clear the target of an unused tool", steps);
}

}  // namespace varnod::modules::services::commands
