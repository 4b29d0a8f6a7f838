#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/settings/module/requirements/requirements.h"

namespace varnod::modules::settings::requirements {

namespace {

// The profile a tool carries, as the material-profiles module answers
// PUT "/get_tool_profile": {"path", "profile"}; only the path is compared.
struct ToolProfile {
  std::string path;
  common::Json profile;
  JSON_RECORD(ToolProfile, path, profile)
};

common::Result<ToolProfile> GetToolProfile(int port, std::uint8_t tool) {
  ToolProfile out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/get_tool_profile", "PUT",
                                           std::optional<common::Json>(common::Json{{"tool_id", tool}}), nullptr, &out));
  return out;
}

}  // namespace

Requirement MaterialsMatch(std::uint8_t tool_count) {
  return {"materials", "match", 0, [tool_count] {
            const int port = modframe::ResolveModule("material-profiles");
            auto first = GetToolProfile(port, 0);
            if (!first || first->profile.is_null()) return false;
            for (std::uint8_t tool = 1; tool < tool_count; ++tool) {
              auto other = GetToolProfile(port, tool);
              if (!other) continue;
              if (other->path != first->path) return false;
            }
            return true;
          }};
}

}  // namespace varnod::modules::settings::requirements
