/*
 * Reads the tool head's homed axes and position from the motion-host objects. Both readers go
 * through ToolheadStatus, which calls the client's own GetObjects, so every implementation shares
 * this parsing. A reply of the wrong shape becomes a "tool-head state" error whose bracketed tag
 * names the reader, while an error from GetObjects is passed on as it is.
 */
#include "server/modules/gcode_player/gcode_handling/services/services.h"

#include <cctype>

#include "common/format.h"

namespace varnod::modules::gcode_handling::services {
namespace {

inline constexpr common::ErrorKind kToolheadStateError{"tool-head state"};

common::Error StateError(std::string message) { return common::Error(kToolheadStateError, std::move(message)); }

// The tool head's status fields from an objects query, or the error named by `tag`.
common::Result<common::Json> ToolheadStatus(HwInteractionApiClient& client, std::string_view tag) {
  const common::Json reply = TRY(client.GetObjects({"toolhead"}));
  // Points into reply. It stays null if the reply, its "status" or the "toolhead" entry is
  // missing, so these cases share one error.
  const common::Json* toolhead = nullptr;
  if (reply.is_object()) {
    if (auto status = reply.find("status"); status != reply.end() && status->is_object()) {
      if (auto th = status->find("toolhead"); th != status->end()) toolhead = &*th;
    }
  }
  if (toolhead == nullptr) return common::Fail(StateError(common::Sprintf("[%s] There is no data in the toolhead section", tag)));
  if (!toolhead->is_object()) return common::Fail(StateError(common::Sprintf("[%s] Toolhead data is not map actually", tag)));
  return *toolhead;
}

}  // namespace

common::Result<std::array<bool, 5>> HwInteractionApiClient::GetHomedAxes() {
  const common::Json toolhead = TRY(ToolheadStatus(*this, "GETHA"));
  const auto axes = toolhead.find("homed_axes");
  if (axes == toolhead.end() || !axes->is_string()) return common::Fail(StateError("[GETHA] Homed axes slice is not ok"));
  // A letter's place here is its index in the result: "xz" gives true, false, true, false, false.
  // An empty string is valid and means nothing is homed.
  static constexpr std::string_view kOrder = "xyzab";
  std::array<bool, 5> homed{};
  for (const char c : axes->get<std::string>()) {
    // The cast matters because tolower is undefined for negative char values.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = kOrder.find(lower);
    // One unknown letter fails the whole call, so no partial result is returned.
    if (at == std::string_view::npos) {
      return common::Fail(StateError(common::Sprintf("[GETHA] Coord %s is not in coord_to_slice_pos", std::string(1, lower))));
    }
    homed[at] = true;
  }
  return homed;
}

common::Result<geometry::Point3D> HwInteractionApiClient::GetThPosition() {
  const common::Json toolhead = TRY(ToolheadStatus(*this, "GETTH"));
  const auto position = toolhead.find("position");
  if (position == toolhead.end()) return common::Fail(StateError("[GETTH] Position is not ok"));
  if (!position->is_array()) return common::Fail(StateError("[GETTH] Position slice is not ok"));
  double xyz[3];
  static constexpr const char* kErrors[] = {"[GETTH] xpos is not f64", "[GETTH] ypos is not f64", "[GETTH] Zpos is not f64"};
  // Only the first three elements are read: [10, 20, 5, 0] gives 10, 20, 5, while [10, 20] fails
  // at index 2 with the Z message.
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= position->size() || !(*position)[i].is_number()) return common::Fail(StateError(kErrors[i]));
    xyz[i] = (*position)[i].get<double>();
  }
  return geometry::Point3D{xyz[0], xyz[1], xyz[2]};
}

}  // namespace varnod::modules::gcode_handling::services
