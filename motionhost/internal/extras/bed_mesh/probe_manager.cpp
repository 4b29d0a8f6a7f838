/*
 * Turns a mesh area into an ordered probe path and runs it as a rapid scan, as deferred taps or
 * through the standard points helper. GeneratePoints fills the shared state: base points,
 * substitutes for points in faulty regions, the zero reference mode and the overshoot. GetStdPath
 * and RapidPath both derive their paths from that state, so it has to be complete before either is
 * called. StartProbe picks the route, and a deferred run that aborts falls through to the standard
 * helper. All three routes deliver their results to the same finalize callback.
 */
#include "motionhost/internal/extras/bed_mesh/probe_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bed_mesh/zmesh.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::bed_mesh {

namespace {

using configfile::Above;
using configfile::Count;
using configfile::Default;
using configfile::Min;

constexpr int kMaxFaultyRegions = 99;

// Edges included; a NaN coordinate is never within.
bool Within(Point p, Point lo, Point hi, double tol) {
  return lo.first - tol <= p.first && p.first <= hi.first + tol && lo.second - tol <= p.second &&
         p.second <= hi.second + tol;
}

std::string RegionText(const std::pair<Point, Point>& region) {
  return PyCoordMatrixRepr({region.first, region.second});
}

// The points of an arc about `origin` at the whole-degree angles start, start + step, …
// strictly before start + step × count.
std::vector<RapidPoint> Arc(Point origin, double radius, int start, int step, int count) {
  std::vector<RapidPoint> out;
  if (step == 0) return out;
  for (int k = 0; k < count; ++k) {
    // Brings any angle into 0 to 359, negative ones too: 450 becomes 90 and -30 becomes 330.
    const int a = ((start + k * step) % 360 + 360) % 360;
    const double r = a * M_PI / 180.0;
    out.push_back({{origin.first + std::cos(r) * radius, origin.second + std::sin(r) * radius}, false});
  }
  return out;
}

std::string Lower(std::string s) {
  // Taking unsigned char matters: a negative char passed to tolower is undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void Append(std::vector<RapidPoint>& out, const std::vector<RapidPoint>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

std::vector<ProbeResult> ProbeResultsToManual(const std::vector<homing::ProbeResultPtr>& results) {
  std::vector<ProbeResult> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(probe::ConcreteResult(r));
  return out;
}

// ---- Construction -------------------------------------------------------------------

common::Result<std::unique_ptr<ProbeManager>> ProbeManager::New(const configfile::ConfigWrapper& config,
                                                                OriginConfig origin, FinalizeFunc finalize) {
  std::unique_ptr<ProbeManager> pm(new ProbeManager(config.GetPrinter()));
  pm->orig_config_ = origin;
  pm->finalize_ = finalize;
  pm->cfg_overshoot_ = TRY(config.GetFloat("scan_overshoot", Default(0.0), Min(1.0)));
  pm->deferred_probe_ = TRY(config.GetBoolean("deferred_probe", Default(true)));
  pm->deferred_retract_dist_ = TRY(config.GetFloat("deferred_retract_dist", Default(0.0), Min(0.0)));
  // This is the working value. GeneratePoints recomputes it from cfg_overshoot_ for each grid, so
  // the configured value must stay unchanged.
  pm->overshoot_ = pm->cfg_overshoot_;
  if (config.GetFileConfig().HasOption(config.GetName(), "zero_reference_position")) {
    const std::vector<double> zref = TRY(config.GetFloatList("zero_reference_position", Count(2)));
    pm->zero_ref_pos_ = Point{zref[0], zref[1]};
  }
  pm->is_round_ = origin.HasRadius;
  // The helper probes the standard path and never asks for another pass.
  pm->probe_helper_ = TRY(probe::ProbePointsHelper::New(
      config,
      [finalize](const std::vector<ProbeResult>& results) -> common::Result<std::string> {
        // The callback owns a copy of finalize, so it stays valid after New returns.
        RETURN_IF_ERROR(finalize(results));
        return std::string();
      },
      std::vector<probe::ProbePoint>{}));
  pm->probe_helper_->UseXYOffsets(true);
  RETURN_IF_ERROR(pm->rapid_scan_.Init(config, finalize));
  RETURN_IF_ERROR(pm->InitFaultyRegions(config));
  return pm;
}

// Regions are numbered from 1 without gaps. The first missing min option ends the loop, so region
// 3 is not read when region 2 is absent.
common::Status ProbeManager::InitFaultyRegions(const configfile::ConfigWrapper& config) {
  for (int n = 1; n <= kMaxFaultyRegions; ++n) {
    const std::string min_opt = common::Sprintf("faulty_region_%d_min", n);
    if (!config.GetFileConfig().HasOption(config.GetName(), min_opt)) break;
    const std::vector<double> a = TRY(config.GetFloatList(min_opt, Count(2)));
    const std::vector<double> b = TRY(config.GetFloatList(common::Sprintf("faulty_region_%d_max", n), Count(2)));
    // The options may name any two opposite corners: (50, 10) and (20, 40) become c1 (20, 10) and
    // c3 (50, 40). Later code relies on the first corner being the lower one on both axes.
    const Point c1{std::min(a[0], b[0]), std::min(a[1], b[1])};
    const Point c3{std::max(a[0], b[0]), std::max(a[1], b[1])};
    const Point c2{c1.first, c3.second}, c4{c3.first, c1.second};
    for (std::size_t j = 0; j < faulty_regions_.size(); ++j) {
      const auto& [p1, p3] = faulty_regions_[j];
      const Point p2{p1.first, p3.second}, p4{p3.first, p1.second};
      // Edges count as inside, so two regions that merely share an edge are rejected as well.
      const bool existing_inside = Within(p1, c1, c3, 0) || Within(p2, c1, c3, 0) || Within(p3, c1, c3, 0) ||
                                   Within(p4, c1, c3, 0);
      if (existing_inside) {
        return common::Fail(errors::NewConfigError("bed_mesh: Existing faulty_region_%d %s overlaps added faulty_region_%d %s",
                                                   j + 1, RegionText(faulty_regions_[j]), n, RegionText({c1, c3})));
      }
      // The reverse test is needed for a new region lying wholly within an existing one: (10,
      // 10)-(20, 20) inside (0, 0)-(50, 50) contains none of the existing corners.
      const bool added_inside = Within(c1, p1, p3, 0) || Within(c2, p1, p3, 0) || Within(c3, p1, p3, 0) ||
                                Within(c4, p1, p3, 0);
      if (added_inside) {
        return common::Fail(errors::NewConfigError("bed_mesh: Added faulty_region_%d %s overlaps existing faulty_region_%d %s",
                                                   n, RegionText({c1, c3}), j + 1, RegionText(faulty_regions_[j])));
      }
    }
    faulty_regions_.emplace_back(c1, c3);
  }
  return common::Ok();
}

// ---- Point generation ---------------------------------------------------------------

common::Status ProbeManager::GeneratePoints(int x_count, int y_count, Point mesh_min, Point mesh_max,
                                            std::optional<double> radius, Point origin, const std::string& method) {
  // Steps are cut down to hundredths so the grid never passes the mesh maximum: 10 to 210 with 4
  // points gives 66.66, not 66.67. Each count must be at least 2, because the divisor is the count
  // less one.
  double x_dist = std::floor(100 * (mesh_max.first - mesh_min.first) / (x_count - 1)) / 100;
  double y_dist = std::floor(100 * (mesh_max.second - mesh_min.second) / (y_count - 1)) / 100;
  // Stated as a negated condition so that a NaN step fails too.
  if (!(x_dist >= 1 && y_dist >= 1)) return common::Fail(BedMeshErrorf("bed_mesh: min/max points too close together"));
  Point lo = mesh_min, hi = mesh_max;
  if (radius) {
    // A round bed uses the X spacing on both axes and works relative to the centre: 5 points at 20
    // mm run from -40 to 40.
    y_dist = x_dist;
    const double r = (x_count / 2) * x_dist;
    lo = {-r, -r};
    hi = {r, r};
  } else {
    // Odd rows count down from hi, so it has to sit on the last real column. With the 66.66 step
    // above it becomes 209.98; left at 210, odd rows would be shifted by 0.02 against even ones.
    hi.first = lo.first + x_dist * (x_count - 1);
  }
  std::vector<Point> points;
  double pos_y = lo.second;
  for (int i = 0; i < y_count; ++i) {
    for (int j = 0; j < x_count; ++j) {
      // A serpentine: even rows left to right, odd rows right to left.
      const double pos_x = i % 2 == 0 ? lo.first + j * x_dist : hi.first - j * x_dist;
      if (!radius) {
        points.emplace_back(pos_x, pos_y);
      } else if (std::sqrt(pos_x * pos_x + pos_y * pos_y) <= *radius) {
        // The radius test uses centre-relative coordinates; the origin is added only to points
        // that pass.
        points.emplace_back(origin.first + pos_x, origin.second + pos_y);
      }
    }
    pos_y += y_dist;
  }
  // A reference inside the mesh needs no tap of its own. In kProbe mode both path builders append
  // it as the last point.
  if (!zero_ref_pos_ || method == "manual") {
    zref_mode_ = ZrefMode::kDisabled;
  } else if (Within(*zero_ref_pos_, mesh_min, mesh_max, 0)) {
    zref_mode_ = ZrefMode::kInMesh;
  } else {
    zref_mode_ = ZrefMode::kProbe;
  }
  base_points_ = std::move(points);
  // Keys are indexes into base_points_, so entries from an earlier grid would replace the wrong
  // points.
  substitutes_.clear();
  // A grid narrower than the configured mesh gains the free room on its narrower side.
  const double room = std::min(std::max(0.0, lo.first - orig_config_.MeshMin.first),
                               std::max(0.0, orig_config_.MeshMax.first - hi.first));
  // With a configured range of 10 to 210 and a grid of 50 to 150 the room is 40 mm. The floor
  // discards the hundredths lost to step rounding, so a full-size grid gains nothing.
  overshoot_ = cfg_overshoot_ + std::floor(room);
  // Runs after the zero reference mode is set, which it checks, and before GetStdPath, which reads
  // the substitutes it stores.
  RETURN_IF_ERROR(ProcessFaultyRegions(lo, hi, radius));
  return probe_helper_->UpdateProbePoints(GetStdPath(), 3);
}

common::Status ProbeManager::ProcessFaultyRegions(Point grid_min, Point grid_max, std::optional<double> radius) {
  if (faulty_regions_.empty()) return common::Ok();
  // Only a reference that gets its own tap is checked here.
  if (zref_mode_ == ZrefMode::kProbe) {
    for (const auto& [lo, hi] : faulty_regions_) {
      if (Within(*zero_ref_pos_, lo, hi, 0)) {
        return common::Fail(BedMeshErrorf(
            "bed_mesh: Cannot probe zero reference position at (%.2f, %.2f) as it is located within a faulty region. "
            "Check the value for option '%s'",
            zero_ref_pos_->first, zero_ref_pos_->second, "zero_reference_position"));
      }
    }
  }
  // Needs at least one base point. Rows are recognised by a change in Y, since the points are
  // stored as one flat list.
  double last_y = base_points_.front().second;
  bool reversed = false;
  for (std::size_t i = 0; i < base_points_.size(); ++i) {
    const auto [x, y] = base_points_[i];
    if (!IsClose(y, last_y, 1e-9, 0)) reversed = !reversed;
    last_y = y;
    // The small tolerance makes a point lying on a region's edge count as faulty despite rounding.
    const auto region = std::find_if(faulty_regions_.begin(), faulty_regions_.end(),
                                     [&](const auto& r) { return Within({x, y}, r.first, r.second, 0.00001); });
    if (region == faulty_regions_.end()) continue;
    const auto& [rmin, rmax] = *region;
    // Projects the point onto the left, bottom, top and right edges. For region (40, 40)-(60, 60)
    // and point (50, 45) that gives (40, 45), (50, 40), (50, 60) and (60, 45).
    std::vector<Point> candidates = {{rmin.first, y}, {x, rmin.second}, {x, rmax.second}, {rmax.first, y}};
    // On a right-to-left row the right edge is met first, so the outer two trade places to keep
    // the list in travel order.
    if (reversed) std::swap(candidates.front(), candidates.back());
    std::vector<Point> kept;
    for (const Point& c : candidates) {
      const bool inside = radius ? std::sqrt(c.first * c.first + c.second * c.second) <= *radius
                                 : Within(c, grid_min, grid_max, 0.000001);
      // Projections off the bed or grid are dropped, which leaves one to four substitutes;
      // FaultyPath branches on that number.
      if (inside) kept.push_back(c);
    }
    if (kept.empty()) {
      return common::Fail(BedMeshErrorf("bed_mesh: Unable to generate coordinates for faulty region at index: %d", i));
    }
    substitutes_[static_cast<int>(i)] = std::move(kept);
  }
  return common::Ok();
}

// Puts back a saved grid. The helper's points are set last because GetStdPath builds them from the
// members restored above.
void ProbeManager::RestoreGrid(Grid grid) {
  base_points_ = std::move(grid.base_points);
  substitutes_ = std::move(grid.substitutes);
  zref_mode_ = grid.zref_mode;
  overshoot_ = grid.overshoot;
  probe_helper_->SetProbePoints(GetStdPath());
}

// The path can be longer than the grid: three base points, one of them with four substitutes, give
// six positions, and a separately probed zero reference makes seven.
std::vector<Point> ProbeManager::GetStdPath() const {
  std::vector<Point> path;
  for (std::size_t i = 0; i < base_points_.size(); ++i) {
    if (auto it = substitutes_.find(static_cast<int>(i)); it != substitutes_.end()) {
      path.insert(path.end(), it->second.begin(), it->second.end());
    } else {
      path.push_back(base_points_[i]);
    }
  }
  if (zref_mode_ == ZrefMode::kProbe) path.push_back(*zero_ref_pos_);
  return path;
}

// ---- The rapid-scan path ------------------------------------------------------------

std::vector<RapidPoint> ProbeManager::RapidPath() const {
  std::vector<RapidPoint> path;
  // Points flagged true are sampled; the others only shape the motion between samples.
  if (base_points_.empty()) return path;
  bool ascending = true;
  Point last_base = base_points_.front(), last_move = base_points_.front();
  if (overshoot_ != 0) {
    // The lead-in starts up to 8 mm left of the first point, so the row is entered already moving
    // in its own direction. Scan also makes its descent at this first path point.
    last_move = {last_base.first - std::min(8.0, overshoot_), last_base.second};
    path.push_back({last_move, false});
  }
  for (std::size_t idx = 0; idx < base_points_.size(); ++idx) {
    const Point pt = base_points_[idx];
    // Compared with the previous base point, not the last move: substitutes lie at other Y values
    // and would look like a new row.
    const bool dir_change = !IsClose(pt.second, last_base.second, 1e-9, 1e-6);
    if (substitutes_.contains(static_cast<int>(idx))) {
      const std::vector<RapidPoint> faulty = FaultyPath(last_move, static_cast<int>(idx), ascending, dir_change);
      Append(path, faulty);
      if (!faulty.empty()) last_move = faulty.back().point;
    } else {
      // At this moment ascending still describes the finished row, which is what DirChange
      // expects; the flip comes at the end of the loop body.
      if (dir_change) Append(path, DirChange(last_move, pt, ascending));
      path.push_back({pt, true});
      last_move = pt;
    }
    last_base = pt;
    // Acts as an exclusive or: the direction flips exactly when this point began a new row.
    ascending = ascending != dir_change;
  }
  if (zref_mode_ == ZrefMode::kProbe) {
    if (overshoot_ != 0) {
      const double s = ascending ? 1 : -1;
      path.push_back({{last_move.first + s * std::min(4.0, overshoot_), last_move.second}, false});
    }
    path.push_back({*zero_ref_pos_, true});
  }
  return path;
}

// Builds the turn from the end of one row to the start of the next, bulging outwards in the
// finished row's direction. No overshoot gives no points, less than 3 mm gives two square corners,
// and anything more gives arcs.
std::vector<RapidPoint> ProbeManager::DirChange(Point last, Point next, bool ascending) const {
  std::vector<RapidPoint> out;
  if (overshoot_ == 0) return out;
  const double xdir = ascending ? 1 : -1;
  const double o = overshoot_ >= 3 ? 2 : overshoot_;
  // With overshoot 2, last (100, 10) and next (100, 20), an ascending row turns through (102, 10)
  // and (102, 20).
  out.push_back({{last.first + o * xdir, last.second}, false});
  if (overshoot_ < 3) {
    out.push_back({{next.first + o * xdir, next.second}, false});
    return out;
  }
  const double ydiff = std::fabs(next.second - last.second);
  const double xdiff = std::fabs(next.first - last.first);
  // The 2 mm straight run-out is taken off the overshoot first. Rows 10 mm apart with overshoot 12
  // give min(5, 10, 8) = 5, while overshoot 5 gives 3.
  const double radius = std::min(0.5 * ydiff, std::min(overshoot_ - 2, 8.0));
  const Point arc_origin{last.first + o * xdir, last.second + radius};
  const double next_origin_y = next.second - radius;
  int angle = 0;
  if (xdiff < 0.01) {
    // When the two arc centres coincide, one half circle makes the whole turn. With radius 3 and
    // rows 10 mm apart they are 4 mm apart, so two quarter arcs are used with a straight between
    // them.
    angle = (next_origin_y - arc_origin.second) < 0.05 ? 180 : 90;
  } else {
    // Row ends at different X need a slanted straight between the arcs. For offsets of 5 in X and
    // 10 in Y the angle is 63, or 180 - 63 = 117 when the next row starts behind the finished one.
    angle = static_cast<int>(std::trunc(180 * std::atan(ydiff / xdiff) / M_PI));
    if ((ascending && next.first < last.first) || (!ascending && next.first > last.first)) angle = 180 - angle;
  }
  // Arc points are 3 degrees apart, so 90 degrees gives 30 points. The sign of the step makes the
  // arc run anticlockwise after an ascending row and clockwise after a descending one.
  const int count = angle / 3;
  const int step = 3 * static_cast<int>(xdir);
  Append(out, Arc(arc_origin, radius, 270 + step, step, count));
  if (angle == 180) return out;
  // Continues from the angle where the first arc stopped. The 61 - count points bring the last one
  // to 270 + 60 × step, which is 90 degrees: the top of the circle, level with the next row.
  Append(out, Arc({next.first + o * xdir, next_origin_y}, radius, 270 + count * step, step, 61 - count));
  return out;
}

// Replaces one faulty base point by its sampled substitutes, joined by travel-only points. The
// index must have an entry in substitutes_, and that entry must not be empty; ProcessFaultyRegions
// stores none that is.
std::vector<RapidPoint> ProbeManager::FaultyPath(Point last_move, int idx, bool ascending, bool dir_change) const {
  const std::vector<Point>& subs = substitutes_.at(idx);
  const std::size_t n = subs.size();
  std::vector<RapidPoint> out;
  if (dir_change) Append(out, DirChange(last_move, subs[0], ascending));
  if (is_round_) {
    for (const Point& p : subs) out.push_back({p, true});
    return out;
  }
  bool first_corner = false;
  // The size test keeps the iterator step within the container. With keys in ascending order, the
  // entry at position idx has key idx only if every base point up to this one was replaced, so the
  // path is still in the grid's first corner.
  if (n == 2 && static_cast<std::size_t>(idx) < substitutes_.size()) {
    first_corner = std::next(substitutes_.begin(), idx)->first == idx;
  }
  out.push_back({subs[0], true});
  if (n == 1) return out;
  Point last = subs[0], next = subs[1];
  if (n == 2) {
    // Picks the bend that lies on the region's corner. For a region reaching to (20, 20) over the
    // first grid corner, (10, 20) to (20, 10) goes by (20, 20); the other bend, (10, 10), would be
    // inside.
    out.push_back({first_corner || dir_change ? Point{next.first, last.second} : Point{last.first, next.second}, false});
    out.push_back({next, true});
    return out;
  }
  if (dir_change) {
    if (overshoot_ != 0) {
      Append(out, DirChange(last, next, ascending));
    } else {
      const double shift = ascending ? -2 : 2;
      out.push_back({{last.first + shift, last.second}, false});
      out.push_back({{last.first + shift, next.second}, false});
    }
  } else {
    // In the (40, 40)-(60, 60) example this is the corner (40, 40), between (40, 45) and (50, 40).
    out.push_back({{last.first, next.second}, false});
  }
  out.push_back({next, true});
  last = subs[1];
  next = subs[2];
  if (n == 4) {
    // Around the region from below it to above it, then on to the far side.
    const double shift = ascending ? 2 : -2;
    // Continuing that example on an ascending row, the moves are (52, 40), (48, 60) and then the
    // sample at (50, 60). The 2 mm shifts make the path leave one sample and enter the next along
    // the row direction.
    out.push_back({{last.first + shift, last.second}, false});
    out.push_back({{next.first - shift, next.second}, false});
    out.push_back({next, true});
    last = subs[2];
    next = subs[3];
  }
  // The last bend in the example is (60, 60), on the way from (50, 60) to (60, 45).
  out.push_back({{next.first, last.second}, false});
  out.push_back({next, true});
  return out;
}

// ---- Probing ------------------------------------------------------------------------

void ProbeManager::Notify(const std::string& message) {
  // Without a gcode object the message is dropped; no caller depends on it being shown.
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(printer_->LookupObjectDefault("gcode", nullptr));
  if (gcode) gcode->RespondInfo(message, true);
}

// Chooses the probing route. A missing probe is an error here only when named load cell probes
// exist; otherwise the command goes on to the standard helper.
common::Status ProbeManager::StartProbe(gcode::GCodeCommand& gcmd) {
  const std::string method = Lower(gcmd.GetDefault("METHOD", "automatic"));
  const configfile::ObjectPtr probe = printer_->LookupObjectDefault("probe", nullptr);
  if (!probe && method != "manual") {
    std::vector<std::string> names;
    for (const auto& obj : printer_->LookupObjects("load_cell_probe")) names.push_back(obj.name);
    if (!names.empty()) {
      std::string joined;
      for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
      return common::Fail(BedMeshErrorf(
          "bed_mesh: no 'probe' object - configured load cell probe(s) %s are not the default probe. Add a "
          "[load_cell_probe_mux] section with a 'probes:' list, use an unnamed [load_cell_probe], or pass "
          "METHOD=manual to run a manual probe",
          joined));
    }
  }
  bool can_scan = false;
  // Casting a null probe yields null, so a missing probe simply leaves can_scan false.
  if (auto* status = dynamic_cast<configfile::StatusProvider*>(probe.get())) {
    const value::Value st = status->GetStatus(0);
    const value::Value* name = st.Find("name");
    can_scan = name != nullptr && name->IsText() && name->AsText().starts_with("probe_eddy_current");
  }
  // A rapid_scan request on a probe that cannot scan is not refused; it continues to the standard
  // helper below.
  if (method == "rapid_scan" && can_scan) return rapid_scan_.PerformRapidScan(gcmd);
  // Defaults to 0, so deferred probing needs both the config option and DEFERRED=1 on the command.
  const std::int64_t deferred = TRY(gcmd.GetIntOpts("DEFERRED", 0, true, {gcode::Min(0), gcode::Max(1)}));
  if (method == "automatic" && dynamic_cast<probe::Probe*>(probe.get()) != nullptr && deferred_probe_ &&
      deferred == 1) {
    if (DeferredProbeContextPtr context = DeferredContext(*probe)) {
      // An empty outcome means the deferred run aborted and standard probing should follow; any
      // status, success or error, is final.
      if (auto outcome = RunDeferred(gcmd, context)) return *outcome;
    } else {
      Notify("Deferred probing not used: " + deferred_skip_);
    }
  }
  return probe_helper_->StartProbe(gcmd);
}

// Returns true only while a deferred session is running. It merely requests the stop; the command
// itself ends in RunDeferred once Run returns.
bool ProbeManager::CancelProbe() {
  if (!active_deferred_) return false;
  active_deferred_->RequestCancel();
  return true;
}

// A null result comes with deferred_skip_ filled in, which StartProbe shows to the user.
DeferredProbeContextPtr ProbeManager::DeferredContext(configfile::PrinterObject& probe) {
  auto* provider = dynamic_cast<DeferredProbeProvider*>(&probe);
  if (provider == nullptr) {
    deferred_skip_ = "the probe does not support MCU driven probing";
    logging::Infof("bed_mesh: deferred probing not used: the probe does not support deferred probing");
    return nullptr;
  }
  if (DeferredProbeContextPtr context = provider->GetDeferredProbeContext()) return context;
  std::string reason;
  if (auto* reasoner = dynamic_cast<DeferredUnavailableReasoner*>(&probe)) reason = reasoner->DeferredUnavailableReason();
  deferred_skip_ = reason.empty() ? "not available" : reason;
  logging::Infof("bed_mesh: deferred probing not used: %s", deferred_skip_);
  return nullptr;
}

std::optional<common::Status> ProbeManager::RunDeferred(gcode::GCodeCommand& gcmd, DeferredProbeContextPtr context) {
  auto params = context->GetProbeParams(gcmd);
  if (!params) return common::Fail(params.error());
  // Uses the same path as the standard helper, substitutes and zero reference included, so
  // finalize sees the same point order either way.
  const std::vector<Point> path = GetStdPath();
  double default_hmz = 0;
  // The height stays 0 if no bed_mesh object offers one and the command does not set
  // HORIZONTAL_MOVE_Z.
  if (auto* mesh = dynamic_cast<HorizontalMoveZSource*>(printer_->LookupObjectDefault("bed_mesh", nullptr).get())) {
    default_hmz = mesh->GetHorizontalMoveZ();
  }
  auto hmz = gcmd.GetFloatDefault("HORIZONTAL_MOVE_Z", default_hmz);
  if (!hmz) return common::Fail(hmz.error());
  auto speed = gcmd.GetFloatDefault("SPEED", probe_helper_->GetSpeed());
  if (!speed) return common::Fail(speed.error());
  auto* own_printer = dynamic_cast<printer::Printer*>(printer_);
  if (own_printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  // Starts out as an abort, so when no session factory is set the code below falls back to
  // standard probing.
  common::Result<std::vector<std::vector<ProbeResult>>> taps =
      common::Fail(common::Error(kDeferredAbort, "deferred probing is not available"));
  if (NewDeferredTapSession) {
    auto session = NewDeferredTapSession(*own_printer, context, gcmd, *hmz, *speed, deferred_retract_dist_);
    if (!session) return common::Fail(session.error());
    // Held in a member only for the duration of Run, so that CancelProbe can reach the session.
    active_deferred_ = *session;
    taps = active_deferred_->Run(path);
    active_deferred_.reset();
  }
  if (taps) return FinalizeDeferredProbe(*taps, *params);
  const common::Error& err = taps.error();
  const common::ErrorKind& kind = err.Kind();
  // Error kinds are told apart by address, so each has to be one shared object rather than a copy.
  if (&kind == &kDeferredCancelled) return common::Fail(errors::NewCommandError("Bed mesh calibration cancelled"));
  if (&kind == &kDeferredRangeError) return common::Fail(errors::NewCommandError("bed_mesh: %s", err.Message()));
  // The one failure that lets probing continue; the other kinds end the command with an error.
  if (&kind == &kDeferredAbort) {
    logging::Warningf("bed_mesh: deferred probing aborted: %s", err.Message());
    Notify("Deferred probing aborted: " + err.Message() + " - using the standard (host paced) probing sequence");
    return std::nullopt;
  }
  // An error of an unexpected kind is also logged as a crash, but the user gets the same failure
  // message.
  if (!err.Is(kDeferredError)) {
    logging::Exceptionf("bed_mesh: deferred probing crashed");
  }
  return common::Fail(errors::NewCommandError("bed_mesh: deferred probing failed: %s", err.Message()));
}

common::Status ProbeManager::FinalizeDeferredProbe(const std::vector<std::vector<ProbeResult>>& taps,
                                                   const probe::ProbeParams& params) {
  std::vector<ProbeResult> results;
  const std::size_t n = taps.size();
  // A point holds more than its samples only where the board tapped it again because
  // its taps disagreed; it stopped once its latest samples agreed (the session checked
  // them), so those are the point's height. A median over every tap lost them where the
  // earlier taps lay on one side.
  const auto samples = static_cast<std::size_t>(std::max(params.Samples, 1));
  for (std::size_t k = 0; k < n; ++k) {
    const std::vector<ProbeResult>& all = taps[k];
    // A point without taps adds no result, so finalize may receive fewer results than the path has
    // points.
    if (all.empty()) continue;
    const auto [lo, hi] =
        std::minmax_element(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.BedZ < b.BedZ; });
    const double spread = hi->BedZ - lo->BedZ;
    // The spread covers every tap, discarded ones too, and only triggers a warning.
    if (all.size() > 1 && spread > params.SamplesTolerance) {
      logging::Warningf(
          "bed_mesh: deferred probe samples at (%.2f, %.2f) differ by %.4fmm (tolerance %.4fmm) after %d taps, the "
          "result keeps the taps that agree",
          all.front().BedX, all.front().BedY, spread, params.SamplesTolerance, all.size());
    }
    // Keeps the newest taps: five taps with two samples configured uses the fourth and fifth, and
    // a single tap is used alone.
    const std::vector<ProbeResult> used(all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), samples)),
                                        all.end());
    const ProbeResult r = probe::CalcProbeZAverage(used, params.SamplesResult);
    logging::Infof("bed_mesh: probe point %d/%d at (%.2f, %.2f) z=%.6f (%d taps)", k + 1, n, r.BedX, r.BedY, r.BedZ,
                   used.size());
    results.push_back(r);
  }
  return finalize_(results);
}

// ---- The rapid scan -----------------------------------------------------------------

common::Status RapidScanHelper::Init(const configfile::ConfigWrapper& config, FinalizeFunc finalize) {
  speed_ = TRY(config.GetFloat("speed", Default(50.0), Above(0.0)));
  scan_height_ = TRY(config.GetFloat("horizontal_move_z", Default(5.0)));
  finalize_ = std::move(finalize);
  return common::Ok();
}

common::Status RapidScanHelper::PerformRapidScan(gcode::GCodeCommand& gcmd) {
  const double speed = TRY(gcmd.GetFloatDefault("SCAN_SPEED", speed_, {gcode::Above(0.)}));
  const double scan_height = TRY(gcmd.GetFloatDefault("HORIZONTAL_MOVE_Z", scan_height_));
  gcmd.RespondInfo(common::Sprintf("Beginning rapid surface scan at height %.2f...", scan_height));
  const configfile::ObjectPtr probe_obj = TRY(printer_->LookupObject("probe"));
  const configfile::ObjectPtr th_obj = TRY(printer_->LookupObject("toolhead"));
  auto* probe = dynamic_cast<probe::Probe*>(probe_obj.get());
  if (probe == nullptr) return common::Fail(errors::NewConfigError("Internal error: probe object has wrong type"));
  const homing::HomingToolHeadPtr toolhead = TRY(homing::AsHomingToolHead(th_obj));
  // At 50 mm/s this is (1 + 0.6) × 0.4 = 0.64 mm, and the half window is 0.64 / 50 = 12.8 ms. From
  // 250 mm/s on the distance stays at 2 mm, so the window shrinks as speed rises.
  const double hit_dist = std::min(2.0, (1 + std::max(0.0, 1 - speed / 125)) * speed / 125);
  const double half_window = hit_dist / speed;
  gcmd.RespondInfo(
      common::Sprintf("Sample hit distance +/- %.4fmm, time window +/- ms %.4f", hit_dist, half_window * 1000));
  // Must be set before the scan starts, because DescendToScanHeight reads SAMPLE_TIME back from
  // the command and fails without it.
  gcmd.SetParam("SAMPLE_TIME", PyFloatRepr(half_window * 2));
  std::vector<double> pos = toolhead->GetPosition();
  // A toolhead below scan height is raised before any sideways travel; one already higher stays
  // where it is.
  if (pos.size() > 2 && pos[2] < scan_height) {
    const probe::ProbeParams params = TRY(probe->GetProbeParams(&gcmd));
    pos[2] = scan_height + 0.5;
    RETURN_IF_ERROR(toolhead->Move(pos, params.LiftSpeed));
  }
  const homing::ProbeSessionPtr session = TRY(probe->StartProbeSession(gcmd));
  // The session is ended on every path, so a failed scan leaves the probe ready for the
  // next one; the scan's own error is the one reported.
  const common::Status scanned = Scan(gcmd, *probe, *toolhead, *session, speed, scan_height);
  const common::Status ended = session->EndProbeSession();
  if (!scanned) return scanned;
  return ended;
}

common::Status RapidScanHelper::Scan(gcode::GCodeCommand& gcmd, probe::Probe& probe, homing::HomingToolHead& toolhead,
                                     homing::ProbeSession& session, double speed, double scan_height) {
  const std::array<double, 3> offsets = probe.GetOffsets(&gcmd);
  bool first = true;
  for (const RapidPoint& rp : manager_->RapidPath()) {
    std::vector<double> pos = toolhead.GetPosition();
    // Subtracting the offsets puts the probe, not the nozzle, over the point: point (100, 100)
    // with offsets (20, 5) sends the toolhead to (80, 95).
    pos[0] = rp.point.first - offsets[0];
    pos[1] = rp.point.second - offsets[1];
    RETURN_IF_ERROR(toolhead.Move(pos, speed));
    // The descent waits for the first sideways move, so travel to the start happens at the higher
    // Z.
    if (first) {
      RETURN_IF_ERROR(DescendToScanHeight(gcmd, probe, toolhead, scan_height));
      first = false;
    }
    if (rp.is_probe_point) RETURN_IF_ERROR(session.RunProbe(gcmd));
  }
  const std::vector<homing::ProbeResultPtr> results = session.PullProbedResults();
  (void)toolhead.GetLastMoveTime();
  return finalize_(ProbeResultsToManual(results));
}

common::Status RapidScanHelper::DescendToScanHeight(gcode::GCodeCommand& gcmd, probe::Probe& probe,
                                                    homing::HomingToolHead& toolhead, double scan_height) {
  const double sample_time = TRY(gcmd.GetFloat("SAMPLE_TIME"));
  const probe::ProbeParams params = TRY(probe.GetProbeParams(&gcmd));
  std::vector<double> pos = toolhead.GetPosition();
  // Stopping 0.5 mm above first makes the final approach a short downward move at probe speed,
  // whatever height the toolhead came from.
  pos[2] = scan_height + 0.5;
  RETURN_IF_ERROR(toolhead.Move(pos, params.LiftSpeed));
  pos = toolhead.GetPosition();
  pos[2] = scan_height;
  RETURN_IF_ERROR(toolhead.Move(pos, params.ProbeSpeed));
  // Waits half a sample window plus 10 ms, 22.8 ms at 50 mm/s, so the part of the first window
  // that precedes its sample does not reach back into the descent.
  return toolhead.Dwell(sample_time * 0.5 + 0.01);
}

}  // namespace zelto::bed_mesh
