// Probing of the action library: Z probing with a head's probe and reading back the
// probed height, turning it into the machine's Z or a tool's Z offset, XY probing
// through the motion host's "homing/probe_xy", the kinematic position, the load-cell
// trigger force and the bed-mesh and Z-tilt lines.
//
// The motion host sends every number as JSON sends it: a probed height of exactly 1 mm
// arrives as the integer 1, so any number counts as the double the checks ask for.
#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::gcode_handling {
namespace {

inline constexpr common::ErrorKind kProbingError{"probing"};

common::Error ProbingError(std::string text) { return common::Error(kProbingError, std::move(text)); }

constexpr double kProbingTravelFeedrate = 3600;  // mm/min

// The Z homing method of head `toolhead`, or the error for an index that is no head.
common::Result<hwdata::ZHomingMethodPtr> HomingMethodOf(const hwdata::Printer& printer, int toolhead) {
  if (toolhead < 0 || static_cast<std::size_t>(toolhead) >= printer.Toolheads.size() ||
      !printer.Toolheads[static_cast<std::size_t>(toolhead)]->GetZHomingMethod()) {
    return common::Fail(common::Errorf(kProbingError, "there is no tool head %d with a Z probe", toolhead));
  }
  return printer.Toolheads[static_cast<std::size_t>(toolhead)]->GetZHomingMethod();
}

// The first three numbers of a position list, or nothing.
std::optional<std::array<double, 3>> Position3(const common::Json& list) {
  if (!list.is_array() || list.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!list[i].is_number()) return std::nullopt;
    out[i] = list[i].get<double>();
  }
  return out;
}

}  // namespace

common::Error ProbeError() { return common::Error(kProbeError, "probing move failed"); }

std::optional<geometry::Point2D> GetProbingPositionForTool(const hwdata::Printer& printer, int toolhead, int /*tool*/) {
  auto method = HomingMethodOf(printer, toolhead);
  if (!method) return std::nullopt;
  const geometry::Point3D at = (*method)->GetProbingPosition();
  return geometry::Point2D{at.X, at.Y};
}

std::optional<geometry::Point2D> GetProbingPositionForCurrentTool(const storage::Storage* storage,
                                                                  const hwdata::Printer& printer, int toolhead) {
  const int tool = storage != nullptr ? static_cast<int>(storage->GetCurrentTool()) : 0;
  return GetProbingPositionForTool(printer, toolhead, tool);
}

GCodeAction ActionsLib::Probe(int toolhead, double speed, int samples) {
  return [this, toolhead, speed, samples]() -> common::Status {
    const hwdata::ZHomingMethodPtr method = TRY(HomingMethodOf(Printer, toolhead));
    return Send(common::Sprintf(
        "PROBE PROBE=%s PROBE_SPEED=%f SAMPLES=%d SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 SAMPLES_TOLERANCE=0.01 "
        "SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average",
        method->GetName(), speed, samples));
  };
}

common::Result<double> ActionsLib::GetLastResultQueryFromHwInfo(services::HwInteractionApiClient& client,
                                                                const std::string& section) {
  auto reply = client.GetObjects({section, "toolhead"});
  if (!reply) return common::Fail(common::Errorf(kProbingError, "[SPFP] ERROR: %s", reply.error().Message()));
  const auto status = reply->is_object() ? reply->find("status") : reply->end();
  if (!reply->is_object() || status == reply->end() || !status->is_object()) {
    return common::Fail(ProbingError("[SPFP] ERROR: Status is not OK"));
  }
  return GetLastProbed(*status, section);
}

common::Result<double> ActionsLib::GetLastProbed(const common::Json& status, const std::string& section) {
  const auto entry = status.find(section);
  if (entry == status.end()) return common::Fail(ProbingError("[SPFP] There is no data in the section"));
  if (!entry->is_object()) return common::Fail(ProbingError("[SPFP] Section data is not map actually"));
  const auto result = entry->find("last_z_result");
  if (result == entry->end()) return common::Fail(ProbingError("[SPFP] Last z result is not ok"));
  if (!result->is_number()) return common::Fail(ProbingError("[SPFP] last_result is not f32"));
  return result->get<double>();
}

common::Result<double> ActionsLib::GetLastZPosition(const common::Json& status) {
  const auto toolhead = status.find("toolhead");
  if (toolhead == status.end()) return common::Fail(ProbingError("[SPFP] There is no data in the toolhead section"));
  if (!toolhead->is_object()) return common::Fail(ProbingError("[SPFP] Toolhead data is not map actually"));
  const auto position = toolhead->find("position");
  if (position == toolhead->end()) return common::Fail(ProbingError("[SPFP] Position is not ok"));
  // A list too short to hold Z is as malformed as no list.
  if (!position->is_array() || position->size() < 3) return common::Fail(ProbingError("[SPFP] Position slice is not ok"));
  if (!(*position)[2].is_number()) return common::Fail(ProbingError("[SPFP] Zpos is not f64"));
  return (*position)[2].get<double>();
}

GCodeAction ActionsLib::SetToolPositionFromProbe(int toolhead, int tool) {
  return [this, toolhead, tool]() -> common::Status {
    const hwdata::ZHomingMethodPtr method = TRY(HomingMethodOf(Printer, toolhead));
    if (!HWInteractionAPI) return common::Fail(ProbingError("the action library has no motion-host state client"));
    auto height = GetLastResultQueryFromHwInfo(*HWInteractionAPI, method->GetSectionName());
    if (!height) return common::Fail(common::Errorf(kProbingError, "[SPFP] ERROR: %s", height.error().Message()));
    if (tool != 0) {
      if (Storage != nullptr) (void)Storage->SaveToolZOffset(tool, *height);
      return common::Ok();
    }
    auto position = HWInteractionAPI->GetThPosition();
    if (!position) return common::Fail(common::Errorf(kProbingError, "[SPFP] ERROR: %s", position.error().Message()));
    // The probed surface becomes the machine's Z origin.
    SendUnchecked(common::Sprintf("SET_KINEMATIC_POSITION Z=%f", position->Z - *height));
    return common::Ok();
  };
}

GCodeAction ActionsLib::GoToProbeClearance(int toolhead, double clearance, double feedrate) {
  return [this, toolhead, clearance, feedrate]() -> common::Status {
    const hwdata::ZHomingMethodPtr method = TRY(HomingMethodOf(Printer, toolhead));
    if (!HWInteractionAPI) return common::Fail(ProbingError("the action library has no motion-host state client"));
    const double height = TRY(GetLastResultQueryFromHwInfo(*HWInteractionAPI, method->GetSectionName()));
    (void)GoTo({{'Z', height + clearance}, {'F', feedrate}})();
    return common::Ok();
  };
}

GCodeAction ActionsLib::GoToProbingPosition(int toolhead) {
  return [this, toolhead]() -> common::Status {
    const auto at = GetProbingPositionForCurrentTool(Storage, Printer, toolhead);
    if (!at) return common::Fail(HomingMethodOf(Printer, toolhead).error());
    SendUnchecked(common::Sprintf("G0 X%f Y%f F%.0f", at->X, at->Y, kProbingTravelFeedrate));
    return common::Ok();
  };
}

std::pair<double, double> ActionsLib::ProbeXYWithDetails(const services::ProbeXYMessage& request,
                                                         zelto_gcode_queue::GCodeQueue& queue,
                                                         services::HwInteractionApiClient& state) {
  // An axis (or speed) the request leaves open is left out: the motion host takes an
  // absent member as "not moved" (its own speed) and refuses a null one.
  common::Json params = common::Json::object();
  if (request.X) params["X"] = *request.X;
  if (request.Y) params["Y"] = *request.Y;
  if (request.Z) params["Z"] = *request.Z;
  if (request.Speed) params["speed"] = *request.Speed;
  if (request.Retract) params["retract"] = *request.Retract;
  if (request.RetractSpeed) params["retract_speed"] = *request.RetractSpeed;
  auto reply = queue.SendPayload(common::Json{{"method", "homing/probe_xy"}, {"params", std::move(params)}});
  if (!reply) {
    SERVER_LOGF("probe_xy failed: %v", reply.error());
    return {-1, 0};
  }
  const auto result = reply->is_object() ? reply->find("result") : reply->end();
  if (!reply->is_object() || result == reply->end() || !result->is_object()) {
    SERVER_LOGF("probe_xy answered without a result: %s", reply->dump());
    return {-1, 0};
  }

  const auto moved_it = result->find("moved");
  const bool moved = moved_it != result->end() && moved_it->is_boolean() && moved_it->get<bool>();
  double retract = 0;
  if (const auto r = result->find("retract"); r != result->end() && r->is_number()) retract = r->get<double>();
  if (!std::isfinite(retract) || retract < 0) retract = 0;
  const auto position_it = result->find("position");
  std::optional<std::array<double, 3>> point =
      position_it != result->end() ? Position3(*position_it) : std::nullopt;
  if (!point) return {-1, 0};

  if (retract > 0) {
    // The head has backed off already: the trigger point is where it met the end.
    if (const auto p = result->find("probe_position"); p != result->end()) {
      if (auto probed = Position3(*p)) point = probed;
    }
  } else {
    (void)queue.SendLine("DRAV_WAIT_MOVES");
    auto th = state.GetThPosition();
    if (!th) return {-3, 0};
    point = std::array<double, 3>{th->X, th->Y, th->Z};
  }

  double sum = 0;
  if (request.X) sum += (*request.X - (*point)[0]) * (*request.X - (*point)[0]);
  if (request.Y) sum += (*request.Y - (*point)[1]) * (*request.Y - (*point)[1]);
  const double distance = std::sqrt(sum);
  SERVER_LOGF("Distance left: %v", distance);
  return {moved ? distance : -2, retract};
}

double ActionsLib::ProbeXYWithReturnValue(const services::ProbeXYMessage& request, zelto_gcode_queue::GCodeQueue& queue,
                                          services::HwInteractionApiClient& state) {
  return ProbeXYWithDetails(request, queue, state).first;
}

GCodeAction ActionsLib::SetKinematicPosition(AxisValues axes) {
  std::string line = "SET_KINEMATIC_POSITION";
  std::string homed;
  for (const auto& [axis, value] : axes) {
    line += common::Sprintf(" %s=%f", std::string(1, axis), value);
    homed += axis;
  }
  line += " SET_HOMED=" + homed;
  return SendIgnoringAction(std::move(line));
}

GCodeAction ActionsLib::SetTriggerValue(const std::string& load_cell, int grams) {
  return SendIgnoringAction(common::Sprintf("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=%s G=%d", load_cell, grams));
}

GCodeAction ActionsLib::BedMeshClear() { return SendAction("BED_MESH_CLEAR"); }

GCodeAction ActionsLib::BedMeshCreate() {
  return SendAction(
      "BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0.5 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 PROBE_SPEED=3 LIFT_SPEED=5 "
      "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=10 SAMPLES_RESULT=average");
}

GCodeAction ActionsLib::ZTilt() { return SendAction("Z_TILT_ADJUST SAMPLES=2 RETRIES=3 RETRY_TOLERANCE=0.06"); }

}  // namespace varnod::modules::gcode_handling
