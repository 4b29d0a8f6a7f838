// The records of the camera streamer ("camera_streamer").
#pragma once

#include <string>

#include "common/json.h"

namespace varnod::modules::camera_streamer {

inline constexpr char kModuleName[] = "camera_streamer";
inline constexpr char kStreamContentType[] = "application/x-dravik-h264";

// One camera as GET "/cameras" lists it.
struct CameraStatus {
  int id = 0;
  std::string device;
  bool streaming = false;
  std::string error;  // left out when empty
  bool operator==(const CameraStatus&) const = default;
};

inline void to_json(common::Json& j, const CameraStatus& s) {
  j = common::Json{{"id", s.id}, {"device", s.device}, {"streaming", s.streaming}};
  if (!s.error.empty()) j["error"] = s.error;
}
inline void from_json(const common::Json& j, CameraStatus& s) {
  common::json_detail::ReadMember(j, "id", s.id);
  common::json_detail::ReadMember(j, "device", s.device);
  common::json_detail::ReadMember(j, "streaming", s.streaming);
  common::json_detail::ReadMember(j, "error", s.error);
}

}  // namespace varnod::modules::camera_streamer
