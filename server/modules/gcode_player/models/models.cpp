/*
 * Converts the request bodies of the playback module to and from JSON. Writing starts from an
 * empty object and leaves out most empty or false members, while reading fills the record it is
 * given. StartPlayback travels both ways: the module decodes it from a start request and writes it
 * into the repeat option of the end notification.
 */
#include "server/modules/gcode_player/models/models.h"

namespace varnod::modules::gcode_player {

using common::json_detail::ReadMember;

void to_json(common::Json& j, const StartPlayback& v) {
  j = common::Json::object();
  j["path"] = v.Path;
  if (v.Recovery) j["recovery"] = *v.Recovery;
  if (!v.Printlist.empty()) j["printlist"] = v.Printlist;
  if (!v.DisplayedTaskName.empty()) j["displayed_task_name"] = v.DisplayedTaskName;
  j["disable_end_routinez"] = v.DisableEndRoutine;
  if (v.DisablePostprintNotify) j["disable_postprint_notify"] = true;
  if (v.DisableMinLayerTime) j["disable_min_layer_time"] = true;
  if (v.CopyToStorage) j["copy_to_storage"] = true;
}

void from_json(const common::Json& j, StartPlayback& v) {
  ReadMember(j, "path", v.Path);
  // Only an object is taken as a plan. With the key absent, null or of another kind, Recovery
  // keeps what it held, which is none in a fresh record.
  if (auto r = j.find("recovery"); r != j.end() && r->is_object()) v.Recovery = r->get<RecoveryPlan>();
  ReadMember(j, "printlist", v.Printlist);
  ReadMember(j, "displayed_task_name", v.DisplayedTaskName);
  ReadMember(j, "disable_end_routinez", v.DisableEndRoutine);
  ReadMember(j, "disable_postprint_notify", v.DisablePostprintNotify);
  ReadMember(j, "disable_min_layer_time", v.DisableMinLayerTime);
  ReadMember(j, "copy_to_storage", v.CopyToStorage);
}

void to_json(common::Json& j, const StartLastPlayback& v) { j = common::Json{{"copy_to_storage", v.CopyToStorage}}; }
void from_json(const common::Json& j, StartLastPlayback& v) { ReadMember(j, "copy_to_storage", v.CopyToStorage); }

void to_json(common::Json& j, const RetryFile& v) {
  j = common::Json::object();
  if (!v.Path.empty()) j["path"] = v.Path;
  if (v.Notify) j["notify"] = true;
}
void from_json(const common::Json& j, RetryFile& v) {
  ReadMember(j, "path", v.Path);
  ReadMember(j, "notify", v.Notify);
}

}  // namespace varnod::modules::gcode_player
