#include "server/modules/settings/models/requirements.h"

namespace varnod::modules::settings {

Requirements Solve(const Requirements& requirements) {
  Requirements unmet;
  for (const Requirement& r : requirements) {
    if (!r.ExecFunc || !r.ExecFunc()) unmet.push_back(r);
  }
  return unmet;
}

void to_json(common::Json& j, const Requirement& r) {
  j = common::Json{{"Group", r.Group}, {"Name", r.Name}, {"TargetID", r.TargetID}};
}

void from_json(const common::Json& j, Requirement& r) {
  common::json_detail::ReadMember(j, "Group", r.Group);
  common::json_detail::ReadMember(j, "Name", r.Name);
  common::json_detail::ReadMember(j, "TargetID", r.TargetID);
}

}  // namespace varnod::modules::settings
