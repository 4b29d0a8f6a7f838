/*
 * Turns bed mesh settings into a grid of points to probe, then turns the probed heights into a
 * mesh and installs it in the BedMesh. Settings exist twice: orig_ holds what the config section
 * gave, and work_ is the copy that commands modify and that point generation and finalisation
 * read. At startup New reads the config, builds the ProbeManager and generates a first grid. A
 * BED_MESH_CALIBRATE command then goes through UpdateConfig, which rebuilds work_ and the grid,
 * and StartProbe, whose results come back through the ProbeFinalize callback. Finalisation matches
 * results to points by position in the list, so the grid and work_ must not change between
 * generating points and finalising them.
 */
#include "motionhost/internal/extras/bed_mesh/calibrate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bed_mesh/bed_mesh.h"
#include "motionhost/internal/extras/bed_mesh/profiles.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::bed_mesh {

namespace {

using configfile::Count;
using configfile::Default;
using configfile::Max;
using configfile::Min;
using Pos3 = std::array<double, 3>;

// Number of points a truncated listing prints before it stops.
constexpr std::size_t kTruncateAfter = 50;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII text.
std::string TrimLower(std::string_view text) {
  std::string out(gcode::TrimSpace(text));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The same checks run at startup and for a command, so the flag picks which kind of error the
// caller gets.
template <typename... Args>
common::Error MakeError(bool config_error, std::string_view format, const Args&... args) {
  return config_error ? errors::NewConfigError(format, args...) : errors::NewCommandError(format, args...);
}

// Rounds down to one decimal, so 100.27 becomes 100.2 and a positive radius never grows past what
// was asked for.
double FloorTenth(double v) { return std::floor(v * 10) / 10; }

// An integer pair option: one value for both axes, or X and Y.
common::Result<std::pair<int, int>> ParseConfigPair(const configfile::ConfigWrapper& config, const std::string& option,
                                                    int def, int minimum, int maximum) {
  // A missing option gives the default on both axes and skips the range checks below, so callers
  // must pass a default that is already in range.
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::make_pair(def, def);
  const std::vector<int> values = TRY(config.GetIntList(option));
  std::pair<int, int> pair;
  if (values.size() == 1) {
    pair = {values[0], values[0]};
  } else if (values.size() == 2) {
    pair = {values[0], values[1]};
  } else {
    // Reads the option again as text so that the message shows it as written rather than as parsed
    // numbers.
    const std::string raw = TRY(config.Get(option));
    return common::Fail(errors::NewConfigError("bed_mesh: malformed '%s' value: %s", option, raw));
  }
  if (pair.first < minimum || pair.second < minimum) {
    return common::Fail(errors::NewConfigError("Option '%s' in section bed_mesh must have a minimum of %s", option,
                                               std::to_string(minimum)));
  }
  if (pair.first > maximum || pair.second > maximum) {
    return common::Fail(errors::NewConfigError("Option '%s' in section bed_mesh must have a maximum of %s", option,
                                               std::to_string(maximum)));
  }
  return pair;
}

// Returns views into the given text, which must outlive them. Empty parts are kept, so "3,,5"
// gives three parts and an empty text gives one empty part. The result therefore has at least one
// element, which ParseGcmdPair relies on.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    // On the last part comma is npos, and substr then takes the whole rest of the text.
    parts.push_back(gcode::TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

common::Result<std::pair<int, int>> ParseGcmdPair(const gcode::GCodeCommand& gcmd, const std::string& name,
                                                  int minimum, int maximum) {
  const auto text = gcmd.GetOptional(name);
  auto unparsable = [&] { return common::Fail(errors::NewCommandError("Unable to parse parameter '%s'", name)); };
  if (!text) return unparsable();
  std::vector<int> values;
  for (std::string_view part : SplitCommas(*text)) {
    const auto v = gcode::ParseIntText(part);
    // The range is checked before the cast, since narrowing a larger number would silently change
    // its value.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return unparsable();
    values.push_back(static_cast<int>(*v));
  }
  // Only the upper limit needs a check here: SplitCommas gives at least one part, and a part that
  // isn't an integer has already returned, so values[0] exists.
  if (values.size() > 2) return unparsable();
  const std::pair<int, int> pair = values.size() == 1 ? std::make_pair(values[0], values[0])
                                                      : std::make_pair(values[0], values[1]);
  if (pair.first < minimum || pair.second < minimum) {
    return common::Fail(errors::NewCommandError("Parameter '%s' must have a minimum of %d", name, minimum));
  }
  if (pair.first > maximum || pair.second > maximum) {
    return common::Fail(errors::NewCommandError("Parameter '%s' must have a maximum of %d", name, maximum));
  }
  return pair;
}

// Accepts exactly two comma-separated numbers. Unlike ParseGcmdPair, a single number isn't spread
// over both axes.
common::Result<Point> ParseGcmdCoord(const gcode::GCodeCommand& gcmd, const std::string& name) {
  const auto text = gcmd.GetOptional(name);
  auto unparsable = [&] { return common::Fail(errors::NewCommandError("Unable to parse parameter '%s'", name)); };
  if (!text) return unparsable();
  const std::vector<std::string_view> parts = SplitCommas(*text);
  if (parts.size() != 2) return unparsable();
  const auto x = gcode::ParseFloatText(parts[0]), y = gcode::ParseFloatText(parts[1]);
  if (!x || !y) return unparsable();
  return Point{*x, *y};
}

value::Value PathValue(const std::vector<Point>& points) {
  value::List out;
  for (const Point& p : points) out.push_back(PointValue(p));
  return value::Value(std::move(out));
}

}  // namespace

value::Value PointValue(Point p) { return value::Value(value::List{p.first, p.second}); }

// Collects the usable corners of a polygon. Entries that aren't lists, are shorter than two or
// have a non-numeric X or Y are skipped without an error, and elements after the second are
// ignored, so the result can be empty even for a non-empty list.
std::vector<Point> PolygonPoints(const value::Value& polygon) {
  std::vector<Point> out;
  if (!polygon.IsList()) return out;
  for (const value::Value& item : polygon.AsList()) {
    if (!item.IsList() || item.AsList().size() < 2) continue;
    const value::List& xy = item.AsList();
    if (!xy[0].IsNumber() || !xy[1].IsNumber()) continue;
    out.emplace_back(xy[0].AsNumber(), xy[1].AsNumber());
  }
  return out;
}

// Axis 0 means X and any other value means Y. An empty list gives plus infinity here and minus
// infinity in MaxPointCoord, so callers rule out empty lists before using the result.
double MinPointCoord(const std::vector<Point>& points, int axis) {
  double v = std::numeric_limits<double>::infinity();
  for (const Point& p : points) v = std::min(v, axis == 0 ? p.first : p.second);
  return v;
}

double MaxPointCoord(const std::vector<Point>& points, int axis) {
  double v = -std::numeric_limits<double>::infinity();
  for (const Point& p : points) v = std::max(v, axis == 0 ? p.first : p.second);
  return v;
}

// ---- Start and configuration ----------------------------------------------------------

common::Result<std::unique_ptr<BedMeshCalibrate>> BedMeshCalibrate::New(const configfile::ConfigWrapper& config,
                                                                         BedMesh* bedmesh) {
  std::unique_ptr<BedMeshCalibrate> bmc(new BedMeshCalibrate(config.GetPrinter(), bedmesh));
  bmc->adaptive_margin_ = TRY(config.GetFloat("adaptive_margin", Default(0.0)));
  // Has to run before the ProbeManager is made, because the origin settings passed to it are
  // copied from orig_.
  RETURN_IF_ERROR(bmc->InitMeshConfig(config));
  OriginConfig origin{bmc->orig_.hasRadius, bmc->orig_.meshMin, bmc->orig_.meshMax};
  // The callbacks capture the plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, as the object itself doesn't move, but neither callback may run after the object is
  // destroyed.
  BedMeshCalibrate* raw = bmc.get();
  bmc->probe_mgr_ = TRY(ProbeManager::New(
      config, origin, [raw](const std::vector<ProbeResult>& results) { return raw->ProbeFinalize(results); }));
  // Point generation reports its own error kind, which is turned into a config error here because
  // at startup the cause lies in the configuration.
  if (auto st = bmc->GeneratePoints("automatic"); !st) {
    if (st.error().Is(kBedMeshError)) return common::Fail(st.error().AsKind(errors::kConfigError));
    return common::Fail(st.error());
  }
  bmc->profile_name_ = "default";
  bmc->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(bmc->printer_->LookupObject("gcode")));
  if (!bmc->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(bmc->gcode_->RegisterCommand(
      "BED_MESH_CALIBRATE", [raw](gcode::GCodeCommand& g) { return raw->CmdBedMeshCalibrate(g); },
      {gcode::Desc("Perform Mesh Bed Leveling")}));
  return bmc;
}

// The presence of mesh_radius alone decides between a round and a rectangular mesh. With it,
// mesh_min, mesh_max and probe_count aren't read. The settings are gathered in a local, so a
// failed read leaves orig_ and work_ as they were.
common::Status BedMeshCalibrate::InitMeshConfig(const configfile::ConfigWrapper& config) {
  CalSettings s;
  if (config.GetFileConfig().HasOption(config.GetName(), "mesh_radius")) {
    const double radius = TRY(config.GetFloat("mesh_radius", configfile::Above(0.0)));
    const std::vector<double> origin = TRY(config.GetFloatList("mesh_origin", Default(std::vector<double>{0, 0}), Count(2)));
    const int count = TRY(config.GetInt("round_probe_count", Default(5), Min(3), configfile::Max(kMaxMeshCount)));
    // An odd count puts a point on the centre line. ProbeFinalize also depends on it: it pads
    // short rows equally on both sides, which reaches the full width only if both the row length
    // and the count are odd.
    if (count % 2 == 0) return common::Fail(errors::NewConfigError("bed_mesh: probe_count must be odd for round beds"));
    s.hasRadius = true;
    s.radius = FloorTenth(radius);
    s.origin = {origin[0], origin[1]};
    s.meshConfig.XCount = s.meshConfig.YCount = count;
    // The bounds of a round mesh are symmetric around zero and leave out the origin, which is kept
    // in its own field.
    s.meshMin = {-s.radius, -s.radius};
    s.meshMax = {s.radius, s.radius};
  } else {
    const auto [xc, yc] = TRY(ParseConfigPair(config, "probe_count", 3, kMinMeshCount, kMaxMeshCount));
    s.meshConfig.XCount = xc;
    s.meshConfig.YCount = yc;
    const std::vector<double> lo = TRY(config.GetFloatList("mesh_min", Count(2)));
    const std::vector<double> hi = TRY(config.GetFloatList("mesh_max", Count(2)));
    if (lo[0] >= hi[0] || lo[1] >= hi[1]) return common::Fail(errors::NewConfigError("bed_mesh: invalid min/max points"));
    s.meshMin = {lo[0], lo[1]};
    s.meshMax = {hi[0], hi[1]};
  }
  const auto [xpps, ypps] = TRY(ParseConfigPair(config, "mesh_pps", 2, 0, kMaxMeshPps));
  s.meshConfig.MeshXPPS = xpps;
  s.meshConfig.MeshYPPS = ypps;
  s.meshConfig.algo = TrimLower(TRY(config.Get("algorithm", Default("lagrange"))));
  s.meshConfig.tension = TRY(config.GetFloat("bicubic_tension", Default(0.2), Min(0.0), Max(2.0)));
  orig_ = s;
  work_ = s;
  return VerifyAlgorithm(true);
}

// Checks the algorithm in work_ against the probe counts and may replace it with one that fits. It
// must therefore run after the counts, the points per segment and the algorithm name have been
// set.
common::Status BedMeshCalibrate::VerifyAlgorithm(bool config_error) {
  MeshConfig& mc = work_.meshConfig;
  if (mc.algo != "lagrange" && mc.algo != "bicubic") {
    return common::Fail(MakeError(config_error, "bed_mesh: Unknown algorithm <%s>", mc.algo));
  }
  // With no interpolated points on either axis the algorithm has nothing to do, so the count
  // limits below don't apply: 9 by 9 points with lagrange pass here as "direct". The name check
  // comes first, so an unknown name is refused even in this case, and "direct" itself isn't
  // accepted as an option value.
  if (mc.MeshXPPS == 0 && mc.MeshYPPS == 0) {
    mc.algo = "direct";
    return common::Ok();
  }
  const int most = std::max(mc.XCount, mc.YCount), least = std::min(mc.XCount, mc.YCount);
  if (mc.algo == "lagrange" && most > 6) {
    return common::Fail(MakeError(config_error,
                                  "bed_mesh: cannot exceed a probe_count of 6 when using lagrange interpolation. "
                                  "Configured Probe Count: %d, %d",
                                  mc.XCount, mc.YCount));
  }
  // Bicubic needs four points per axis. A 5 by 3 grid falls back to lagrange, but 7 by 3 is an
  // error because lagrange can't take more than 6 either. That is also why the fallback needs no
  // second look at the lagrange limit.
  if (mc.algo == "bicubic" && least < 4) {
    if (most > 6) {
      return common::Fail(MakeError(config_error,
                                    "bed_mesh: invalid probe_count option when using bicubic interpolation. When "
                                    "either axis has more than 6 points, use at least 4 points on both axes. "
                                    "Configured Probe Count: %d, %d",
                                    mc.XCount, mc.YCount));
    }
    logging::Infof(
        "bed_mesh: bicubic interpolation with a probe_count of less than 4 points detected.  Forcing lagrange "
        "interpolation. Configured Probe Count: %d, %d",
        mc.XCount, mc.YCount);
    mc.algo = "lagrange";
  }
  return common::Ok();
}

// Rebuilds the grid from work_. An empty radius tells the probe manager that the mesh is
// rectangular.
common::Status BedMeshCalibrate::GeneratePoints(const std::string& method) {
  const MeshConfig& mc = work_.meshConfig;
  return probe_mgr_->GeneratePoints(mc.XCount, mc.YCount, work_.meshMin, work_.meshMax,
                                    work_.hasRadius ? std::optional<double>(work_.radius) : std::nullopt, work_.origin,
                                    method);
}

// Starts from orig_ each time, so parameters of an earlier command don't carry over. An error part
// way leaves work_ partly updated until the next call resets it; DumpCalibration saves and
// restores it for that reason.
common::Status BedMeshCalibrate::UpdateConfig(gcode::GCodeCommand& gcmd) {
  work_ = orig_;
  bool changed = false;
  // Looks up a parameter and also records that something was overridden, so each parameter has to
  // be tested through this helper for the changed flag to be right.
  const auto has = [&](const char* name) {
    const bool present = gcmd.GetOptional(name).has_value();
    changed = changed || present;
    return present;
  };
  // Only the parameters for the configured shape are looked at. MESH_MIN on a round bed, for
  // example, is ignored and doesn't count as a change.
  if (work_.hasRadius) {
    if (has("MESH_RADIUS")) {
      work_.radius = FloorTenth(TRY(gcmd.GetFloat("MESH_RADIUS")));
      work_.meshMin = {-work_.radius, -work_.radius};
      work_.meshMax = {work_.radius, work_.radius};
    }
    if (has("MESH_ORIGIN")) work_.origin = TRY(ParseGcmdCoord(gcmd, "MESH_ORIGIN"));
    if (has("ROUND_PROBE_COUNT")) {
      const auto count = TRY(gcmd.GetIntOpts("ROUND_PROBE_COUNT", 0, false, {gcode::Min(3), gcode::Max(kMaxMeshCount)}));
      work_.meshConfig.XCount = work_.meshConfig.YCount = static_cast<int>(count);
    }
  } else {
    if (has("MESH_MIN")) work_.meshMin = TRY(ParseGcmdCoord(gcmd, "MESH_MIN"));
    if (has("MESH_MAX")) work_.meshMax = TRY(ParseGcmdCoord(gcmd, "MESH_MAX"));
    if (has("PROBE_COUNT")) {
      std::tie(work_.meshConfig.XCount, work_.meshConfig.YCount) = TRY(ParseGcmdPair(gcmd, "PROBE_COUNT", kMinMeshCount, kMaxMeshCount));
    }
  }
  if (has("MESH_PPS")) std::tie(work_.meshConfig.MeshXPPS, work_.meshConfig.MeshYPPS) = TRY(ParseGcmdPair(gcmd, "MESH_PPS", 0, kMaxMeshPps));
  if (has("ALGORITHM")) work_.meshConfig.algo = TrimLower(*gcmd.GetOptional("ALGORITHM"));
  // Comes after the explicit parameters because it scales the probe counts they set, and before
  // VerifyAlgorithm because the scaled counts may call for another algorithm.
  if (TRY(SetAdaptiveMesh(gcmd))) changed = true;
  const std::string method = gcmd.GetDefault("METHOD", "automatic");
  // The points are generated again even without overrides, since the previous command may have
  // left a different grid and METHOD isn't counted as a change.
  if (!changed) return GeneratePoints(method);
  RETURN_IF_ERROR(VerifyAlgorithm(false));
  RETURN_IF_ERROR(GeneratePoints(method));
  const MeshConfig& mc = work_.meshConfig;
  logging::Infof("Updated Mesh Configuration:\nx_count: %d\ny_count: %d\nmesh_x_pps: %d\nmesh_y_pps: %d\nalgo: %s\ntension: %s",
                 mc.XCount, mc.YCount, mc.MeshXPPS, mc.MeshYPPS, mc.algo, PyFloatRepr(mc.tension));
  return common::Ok();
}

common::Status BedMeshCalibrate::CmdBedMeshCalibrate(gcode::GCodeCommand& gcmd) {
  const std::string profile = gcmd.GetDefault("PROFILE", "default");
  if (gcode::TrimSpace(profile).empty()) {
    return common::Fail(errors::NewCommandError("Value for parameter 'PROFILE' must be specified"));
  }
  // The name is checked before anything is altered, so a bad PROFILE leaves the current mesh in
  // place.
  RETURN_IF_ERROR(CheckProfileName(profile));
  // Must be set before UpdateConfig, because an adaptive mesh clears the name again to keep the
  // result from being saved.
  profile_name_ = profile;
  // Drops the current mesh before new points are probed. If a later step fails, it isn't put back
  // here.
  RETURN_IF_ERROR(bedmesh_->SetMesh(nullptr));
  if (auto st = UpdateConfig(gcmd); !st) return common::Fail(CommandErrorFromBedMesh(st.error()));
  if (auto st = probe_mgr_->StartProbe(gcmd); !st) return common::Fail(CommandErrorFromBedMesh(st.error()));
  return common::Ok();
}

// ---- Adaptive meshes ------------------------------------------------------------------

common::Result<bool> BedMeshCalibrate::SetAdaptiveMesh(gcode::GCodeCommand& gcmd) {
  // Shrinks the mesh to the area covered by the known objects. Returning false means that work_
  // and the profile name are untouched and the full mesh is used; this happens without ADAPTIVE,
  // without an exclude_object module, and when no object has a usable polygon.
  if (TRY(gcmd.GetIntDefault("ADAPTIVE", 0)) == 0) return false;
  const configfile::ObjectPtr eo = printer_->LookupObjectDefault("exclude_object", nullptr);
  if (!eo) {
    gcmd.RespondInfo("Exclude objects not enabled. Using full mesh...");
    return false;
  }
  auto* status = dynamic_cast<configfile::StatusProvider*>(eo.get());
  if (status == nullptr) return common::Fail(errors::NewConfigError("Internal error: exclude_object object has wrong type"));
  // The pointers collected in objects refer to data inside this status value, so it has to live as
  // long as they are used.
  const value::Value st = status->GetStatus(printer_->GetReactor()->Monotonic());
  std::vector<const value::Map*> objects;
  if (const value::Value* list = st.Find("objects"); list != nullptr && list->IsList()) {
    for (const value::Value& item : list->AsList()) {
      if (item.IsMap()) objects.push_back(&item.AsMap());
    }
  }
  if (objects.empty()) return false;
  const double margin = TRY(gcmd.GetFloatDefault("ADAPTIVE_MARGIN", adaptive_margin_));
  gcmd.RespondInfo(common::Sprintf("Found %d objects", objects.size()));
  std::vector<Point> points;
  for (const value::Map* obj : objects) {
    const value::Value* polygon = obj->Find("polygon");
    if (polygon == nullptr) continue;
    for (const Point& p : PolygonPoints(*polygon)) points.push_back(p);
  }
  if (points.empty()) return false;
  // The margin is added on each side first and the result is then cut to the configured bounds, so
  // a large margin can't push the mesh past them. Objects spanning 50 to 100 with a margin of 5
  // give 45 to 105.
  Point lower{MinPointCoord(points, 0) - margin, MinPointCoord(points, 1) - margin};
  Point upper{MaxPointCoord(points, 0) + margin, MaxPointCoord(points, 1) + margin};
  lower = {std::max(lower.first, orig_.meshMin.first), std::max(lower.second, orig_.meshMin.second)};
  upper = {std::min(upper.first, orig_.meshMax.first), std::min(upper.second, orig_.meshMax.second)};
  double size_x = upper.first - lower.first, size_y = upper.second - lower.second;
  const double ratio_x = size_x / (orig_.meshMax.first - orig_.meshMin.first);
  const double ratio_y = size_y / (orig_.meshMax.second - orig_.meshMin.second);
  MeshConfig& mc = work_.meshConfig;
  gcmd.RespondInfo(common::Sprintf("Original mesh bounds: (%s,%s)",
                                   PyFloatTupleRepr({orig_.meshMin.first, orig_.meshMin.second}),
                                   PyFloatTupleRepr({orig_.meshMax.first, orig_.meshMax.second})));
  gcmd.RespondInfo(common::Sprintf("Original probe count: (%d,%d)", mc.XCount, mc.YCount));
  gcmd.RespondInfo(common::Sprintf("Adapted mesh bounds: (%s,%s)", PyFloatSliceRepr({lower.first, lower.second}),
                                   PyFloatSliceRepr({upper.first, upper.second})));
  gcmd.RespondInfo(common::Sprintf("Ratio: (%s, %s)", PyFloatRepr(ratio_x), PyFloatRepr(ratio_y)));
  // Scales the count by the share of the configured size, rounding up to keep at least the
  // original density. With bounds 0 to 200, an adapted range of 45 to 105 has a ratio of 0.3, and
  // 7 points become ceil(2.1) = 3.
  int new_x = static_cast<int>(std::ceil(ratio_x * mc.XCount));
  int new_y = static_cast<int>(std::ceil(ratio_y * mc.YCount));
  // Follows the bicubic rule in VerifyAlgorithm: once one axis has more than 6 points, the other
  // needs 4. So 8 by 2 becomes 8 by 4, while 5 by 2 becomes 5 by 3.
  const int minimum = (std::max(new_x, new_y) > 6 && std::min(new_x, new_y) < 4) ? 4 : 3;
  new_x = std::max(new_x, minimum);
  new_y = std::max(new_y, minimum);
  gcmd.RespondInfo(common::Sprintf("Adapted probe count: (%d,%d)", new_x, new_y));
  // Keeps each side at least as long as its number of points, so a tiny object doesn't give a tiny
  // circle. Only the round branch uses these sizes; the rectangular one takes lower and upper
  // directly.
  size_x = std::max(size_x, static_cast<double>(new_x));
  size_y = std::max(size_y, static_cast<double>(new_y));
  if (work_.hasRadius) {
    // Half the diagonal is the radius of the circle that encloses the rectangle: 60 by 80 gives
    // 50.
    const double radius = 0.5 * std::sqrt(size_x * size_x + size_y * size_y);
    const Point origin{lower.first + 0.5 * size_x, lower.second + 0.5 * size_y};
    // The smaller circle is used only if it lies wholly inside the current radius, measured from
    // (0, 0). Otherwise the round mesh keeps its settings, yet the call still counts as adaptive
    // and the profile name is cleared.
    if (work_.radius > std::sqrt(origin.first * origin.first + origin.second * origin.second) + radius) {
      work_.radius = radius;
      work_.origin = origin;
      work_.meshMin = {-radius, -radius};
      work_.meshMax = {radius, radius};
      const int n = std::max(new_x, new_y);
      // Round meshes need an odd count, so an even one goes up by one: 6 becomes 7, and 7 stays 7.
      mc.XCount = mc.YCount = n + 1 - (n % 2);
    }
  } else {
    work_.meshMin = lower;
    work_.meshMax = upper;
    mc.XCount = new_x;
    mc.YCount = new_y;
  }
  // Without a name, ProbeFinalize installs the mesh but doesn't save it as a profile.
  profile_name_.reset();
  return true;
}

// ---- Reports --------------------------------------------------------------------------

void BedMeshCalibrate::PrintGeneratedPoints(const LinePrinter& print, bool truncate) {
  // The offsets stay zero when there is no probe object, and both printed columns then show the
  // same position.
  std::array<double, 3> offsets{0, 0, 0};
  if (auto* probe = dynamic_cast<probe::Probe*>(printer_->LookupObjectDefault("probe", nullptr).get())) {
    offsets = probe->GetOffsets(nullptr);
  }
  print("bed_mesh: generated points\nIndex |  Tool Adjusted  |   Probe");
  const std::vector<Point>& points = probe_mgr_->GetBasePoints();
  for (std::size_t i = 0; i < points.size(); ++i) {
    // With 60 points, indexes 0 to 49 are printed, followed by a line saying that points 50
    // through 59 are truncated.
    if (truncate && i >= kTruncateAfter) {
      print(common::Sprintf("...points %d through %d truncated", i, points.size() - 1));
      break;
    }
    const auto [x, y] = points[i];
    print(common::Sprintf("  %-4d| %-16s| %s", i, common::Sprintf("(%.1f, %.1f)", x - offsets[0], y - offsets[1]),
                          common::Sprintf("(%.1f, %.1f)", x, y)));
  }
  if (auto zref = probe_mgr_->GetZeroRefPos()) {
    print(common::Sprintf("bed_mesh: zero_reference_position is (%.2f, %.2f)", zref->first, zref->second));
  }
  const auto& subs = probe_mgr_->GetSubstitutes();
  if (subs.empty()) return;
  print("bed_mesh: faulty region points");
  // The key is an index into the base points, and the list holds the positions probed in place of
  // that point.
  for (const auto& [i, list] : subs) {
    print(common::Sprintf("%d (%.2f, %.2f), substituted points: %s", i, points[i].first, points[i].second,
                          PyCoordListRepr(list)));
  }
}

common::Result<value::Map> BedMeshCalibrate::DumpCalibration(gcode::GCodeCommand* gcmd) {
  // With parameters, the settings are applied for a moment, the map is built by calling this
  // method again with nullptr, and the old state is put back.
  if (gcmd != nullptr && !gcmd->GetCommandParameters().empty()) {
    // A dump is a read: the settings and points of the calibration stay as they were.
    const CalSettings work = work_;
    // Saved as well because an ADAPTIVE parameter makes UpdateConfig clear the name.
    const std::optional<std::string> profile = profile_name_;
    ProbeManager::Grid grid = probe_mgr_->SaveGrid();
    // The error is held in a variable instead of returned at once, so that the restoring lines
    // below run on failure too.
    common::Status st = UpdateConfig(*gcmd);
    common::Result<value::Map> dump = st ? DumpCalibration(nullptr) : common::Result<value::Map>(common::Fail(st.error()));
    work_ = work;
    profile_name_ = profile;
    probe_mgr_->RestoreGrid(std::move(grid));
    return dump;
  }
  const MeshConfig& mc = work_.meshConfig;
  // The origin and radius entries hold a default value when the mesh is rectangular, so the map
  // has the same keys for both shapes.
  value::Map config{{"x_count", mc.XCount},
                    {"y_count", mc.YCount},
                    {"mesh_x_pps", mc.MeshXPPS},
                    {"mesh_y_pps", mc.MeshYPPS},
                    {"algo", mc.algo},
                    {"tension", mc.tension},
                    {"mesh_min", PointValue(work_.meshMin)},
                    {"mesh_max", PointValue(work_.meshMax)},
                    {"origin", work_.hasRadius ? PointValue(work_.origin) : value::Value()},
                    {"radius", work_.hasRadius ? value::Value(work_.radius) : value::Value()}};
  value::List rapid;
  for (const RapidPoint& rp : probe_mgr_->RapidPath()) {
    rapid.push_back(value::Value(value::List{PointValue(rp.point), rp.is_probe_point}));
  }
  return value::Map{{"points", PathValue(probe_mgr_->GetBasePoints())},
                    {"config", std::move(config)},
                    {"probe_path", PathValue(probe_mgr_->GetStdPath())},
                    {"rapid_path", std::move(rapid)}};
}

// ---- Finalisation ---------------------------------------------------------------------

void BedMeshCalibrate::DumpPoints(const std::vector<Pos3>& probed, const std::vector<Pos3>& corrected) {
  const std::vector<Point>& base = probe_mgr_->GetBasePoints();
  logging::Infof("bed_mesh: calibration point dump\nIndex | %-17s| %-25s| Corrected Point", "Generated Point",
                 "Probed Point");
  // The dump is made when the lists don't match, so it runs to the longest one and leaves the
  // columns of shorter ones blank.
  const std::size_t n = std::max({base.size(), probed.size(), corrected.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const std::string gen = i < base.size() ? common::Sprintf("(%.2f, %.2f)", base[i].first, base[i].second) : "";
    const std::string pr =
        i < probed.size() ? common::Sprintf("(%.2f, %.2f, %.4f)", probed[i][0], probed[i][1], probed[i][2]) : "";
    const std::string co = i < corrected.size()
                               ? common::Sprintf("(%.2f, %.2f, %.4f)", corrected[i][0], corrected[i][1], corrected[i][2])
                               : "";
    logging::Infof("  %-4d| %-17s| %-25s| %s", i, gen, pr, co);
  }
}

// Turns the results into a matrix of heights with rows in probing order and X ascending, then
// builds and installs the mesh. Results must come in the order of the generated points, with each
// faulty point replaced by its substitutes and, in probe mode, the zero reference last.
common::Status BedMeshCalibrate::ProbeFinalize(const std::vector<ProbeResult>& results) {
  const std::vector<Point>& base = probe_mgr_->GetBasePoints();
  const auto size_error = [&](std::size_t probed) {
    return common::Fail(errors::NewCommandError(
        "bed_mesh: invalid position list size, generated count: %d, probed count: %d", base.size(), probed));
  };
  // Must come first: without points the bounds below would be infinite and base.front() would be
  // undefined.
  if (base.empty()) return size_error(results.size());
  std::vector<Pos3> positions;
  for (const ProbeResult& r : results) positions.push_back({PyRound(r.BedX, 2), PyRound(r.BedY, 2), r.BedZ});
  double z_offset = 0;
  // In this mode the last result is the zero reference and not a grid point. It is taken off the
  // list so that the counts match, and its height is later subtracted from each point.
  if (probe_mgr_->GetZeroRefMode() == ZrefMode::kProbe) {
    if (positions.empty()) return size_error(0);
    const Pos3 zref = positions.back();
    positions.pop_back();
    logging::Infof("bed_mesh: z-offset replaced with probed z value at position (%.2f, %.2f, %.6f)", zref[0], zref[1],
                   zref[2]);
    z_offset = zref[2];
  }
  const MeshConfig& mc = work_.meshConfig;
  MeshParams params;
  // The bounds come from the generated points rather than from the settings, so the mesh covers
  // the area that was laid out for probing.
  params.MinX = MinPointCoord(base, 0);
  params.MaxX = MaxPointCoord(base, 0);
  params.MinY = MinPointCoord(base, 1);
  params.MaxY = MaxPointCoord(base, 1);
  params.XCount = mc.XCount;
  params.YCount = mc.YCount;
  params.MeshXPPS = mc.MeshXPPS;
  params.MeshYPPS = mc.MeshYPPS;
  params.Algo = mc.algo;
  params.Tension = mc.tension;
  params.order = kCalibrationKeyOrder;

  std::vector<Pos3> corrected;
  const auto& subs = probe_mgr_->GetSubstitutes();
  if (subs.empty()) {
    corrected = positions;
  } else {
    // Folds each group of substitutes into one averaged point. shift is the number of extra
    // results so far, and start is the first result not yet copied. If point 2 has four
    // substitutes, results 2 to 5 are averaged, shift becomes 3 and start 6, so point 3 is found
    // at result 6. start only moves forward, so the indexes must come in ascending order.
    std::size_t shift = 0, start = 0;
    for (const auto& [i, list] : subs) {
      const std::size_t n = list.size();
      const std::size_t idx = static_cast<std::size_t>(i) + shift;
      // Guards the iterator arithmetic below against a result list that is too short.
      if (idx > positions.size() || idx + n > positions.size()) return size_error(positions.size());
      corrected.insert(corrected.end(), positions.begin() + static_cast<std::ptrdiff_t>(start),
                       positions.begin() + static_cast<std::ptrdiff_t>(idx));
      double sum = 0;
      for (std::size_t k = idx; k < idx + n; ++k) sum += positions[k][2];
      const double avg = sum / static_cast<double>(n);
      shift += n - 1;
      start = idx + n;
      const Point p = base[static_cast<std::size_t>(i)];
      logging::Infof(
          "bed_mesh: Replacing value at faulty index %d (%.4f, %.4f): avg value = %.6f, avg w/ z_offset = %.6f", i,
          p.first, p.second, avg, avg - z_offset);
      // The generated position stands in for the faulty point. The average still includes the
      // z-offset, which is subtracted for all points in the loop below.
      corrected.push_back({p.first, p.second, avg});
    }
    corrected.insert(corrected.end(), positions.begin() + static_cast<std::ptrdiff_t>(start), positions.end());
  }
  if (base.size() != corrected.size()) {
    DumpPoints(positions, corrected);
    return size_error(corrected.size());
  }

  Matrix probed;
  std::vector<double> row;
  Point prev = base.front();
  for (std::size_t k = 0; k < base.size(); ++k) {
    const Point p = base[k];
    const Pos3& r = corrected[k];
    // A deviation is only logged; the height is still stored at its place in the grid.
    if (!IsClose(p.first, r[0], 1e-9, 0.5) || !IsClose(p.second, r[1], 1e-9, 0.5)) {
      logging::Infof("bed_mesh: point deviation > .5mm: orig pt = (%.2f, %.2f), probed pt = (%.2f, %.2f)", p.first,
                     p.second, r[0], r[1]);
    }
    const double z = r[2] - z_offset;
    // A change in Y of more than 0.1 starts a new row. The first point never does, as prev starts
    // out equal to it.
    if (!IsClose(p.second, prev.second, 1e-9, 0.1)) {
      probed.push_back(std::move(row));
      row.clear();
    }
    // Rows probed right to left end up in ascending X too.
    if (p.first > prev.first) {
      row.push_back(z);
    } else {
      row.insert(row.begin(), z);
    }
    prev = p;
  }
  // The loop stores a row only when the next one begins, so the last one is added here.
  probed.push_back(std::move(row));
  if (static_cast<int>(probed.size()) != params.YCount) {
    return common::Fail(errors::NewCommandError("bed_mesh: Invalid y-axis table length\nProbed table length: %d Probed Table:\n%s",
                                                probed.size(), PyMatrixRepr(probed)));
  }
  // Rows near the edge of a circle have fewer points, so their outermost heights are repeated to
  // fill the matrix. With a count of 5, a row a, b, c gets a pad of 1 and becomes a, a, b, c, c.
  if (work_.hasRadius) {
    for (auto& r : probed) {
      // An even row can't be padded equally: 4 points in a count of 5 would give a pad of 0 and
      // stay short.
      if (r.size() % 2 == 0) {
        return common::Fail(errors::NewCommandError("bed_mesh: incorrect number of points sampled on X\nProbed Table:\n%s",
                                                    PyMatrixRepr(probed)));
      }
      const int pad = (params.XCount - static_cast<int>(r.size())) / 2;
      if (pad > 0) {
        // Copied before the inserts, which may move the row's storage.
        const double first = r.front(), last = r.back();
        r.insert(r.begin(), static_cast<std::size_t>(pad), first);
        r.insert(r.end(), static_cast<std::size_t>(pad), last);
      }
    }
  }
  // Runs after the padding, so that round and rectangular meshes meet the same width rule.
  for (const auto& r : probed) {
    if (static_cast<int>(r.size()) != params.XCount) {
      return common::Fail(errors::NewCommandError("bed_mesh: invalid x-axis table length\nProbed table length: %d Probed Table:\n%s",
                                                  probed.size(), PyMatrixRepr(probed)));
    }
  }
  auto mesh = std::make_shared<ZMesh>(params, profile_name_);
  if (auto st = mesh->BuildMesh(std::move(probed)); !st) return common::Fail(CommandErrorFromBedMesh(st.error()));
  // Here the zero comes from a spot on the mesh itself instead of an extra probed point, so it is
  // set on the finished mesh and z_offset has stayed 0.
  if (probe_mgr_->GetZeroRefMode() == ZrefMode::kInMesh) {
    if (auto zref = probe_mgr_->GetZeroRefPos()) mesh->SetZeroReference(zref->first, zref->second);
  }
  // Comes before SaveProfile, which is given only a name and no mesh.
  RETURN_IF_ERROR(bedmesh_->SetMesh(mesh));
  gcode_->RespondInfo("Mesh Bed Leveling Complete", true);
  if (profile_name_) return bedmesh_->SaveProfile(*profile_name_);
  return common::Ok();
}

}  // namespace zelto::bed_mesh
