/*
 * Converts the firmware and download records to and from JSON, leaving out empty texts and an
 * absent firmware when writing.
 */
#include "server/modules/update_manager/models/models.h"

namespace varnod::modules::update_manager {

void to_json(common::Json& j, const Firmware& f) {
  j = common::Json::object();
  if (!f.sha256.empty()) j["sha256"] = f.sha256;
  j["path"] = f.path;
  // The nested record goes through HeaderData's own conversion.
  j["header"] = f.header;
}

void from_json(const common::Json& j, Firmware& f) {
  common::json_detail::ReadMember(j, "sha256", f.sha256);
  common::json_detail::ReadMember(j, "path", f.path);
  common::json_detail::ReadMember(j, "header", f.header);
}

void to_json(common::Json& j, const DownloadState& d) {
  // These three members are written even when zero or false, so a reader finds them in an idle
  // state too.
  j = common::Json{{"busy", d.busy}, {"downloaded", d.downloaded}, {"total", d.total}};
  if (!d.error.empty()) j["error"] = d.error;
  if (d.firmware) j["firmware"] = *d.firmware;
}

void from_json(const common::Json& j, DownloadState& d) {
  common::json_detail::ReadMember(j, "busy", d.busy);
  common::json_detail::ReadMember(j, "downloaded", d.downloaded);
  common::json_detail::ReadMember(j, "total", d.total);
  common::json_detail::ReadMember(j, "error", d.error);
  // A missing or null member leaves d.firmware as it was.
  if (j.contains("firmware") && !j["firmware"].is_null()) d.firmware = j["firmware"].get<Firmware>();
}

}  // namespace varnod::modules::update_manager
