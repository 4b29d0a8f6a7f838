#include "server/modules/backup_manager/models/models.h"

namespace varnod::modules::backup_manager {

void to_json(common::Json& j, const BackupRequest& r) {
  j = common::Json{{"settings", r.settings}, {"materials", r.materials}, {"printlists", r.printlists}, {"path", r.path}};
}

void from_json(const common::Json& j, BackupRequest& r) {
  const auto flag = [&](const char* key) {
    bool v = false;
    common::json_detail::ReadMember(j, key, v);
    return v;
  };
  r.settings = flag("settings") || flag("storage");
  r.materials = flag("materials") || flag("materialProfiles");
  r.printlists = flag("printlists") || flag("profiles");
  common::json_detail::ReadMember(j, "path", r.path);
}

}  // namespace varnod::modules::backup_manager
