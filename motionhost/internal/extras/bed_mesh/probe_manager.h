// The bed mesh's probe manager: turns the calibration's working grid into the points
// that are probed (a serpentine over a rectangle, or the grid points of a round bed),
// replaces points inside faulty regions by substitutes around them, places the zero
// reference, and builds the two paths over them: the standard path that the host-paced,
// manual and deferred methods probe in order, and the rapid-scan path with its
// row-change arcs. It then probes the grid by one of four methods and hands one result
// per standard-path point, in that order, to the calibration's finaliser.
//
// Everything runs on the reactor thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bed_mesh/mathutil.h"
#include "motionhost/internal/extras/deferred_probe/session.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/extras/probe/probe_points.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::bed_mesh {

using manual_probe::ProbeResult;

// How the zero reference position is used.
enum class ZrefMode : std::int32_t {
  kDisabled = 0,
  // Inside the mesh: the finished mesh is shifted to read 0 there.
  kInMesh = 1,
  // Outside the mesh: probed as the last point, its height taken as the reference.
  kProbe = 2,
};

using FinalizeFunc = std::function<common::Status(const std::vector<ProbeResult>& results)>;

struct RapidPoint {
  Point point;
  // A sample is taken here; otherwise a point the tool only travels through.
  bool is_probe_point = false;
  bool operator==(const RapidPoint&) const = default;
};

// The configured shape of the mesh.
struct OriginConfig {
  bool HasRadius = false;
  Point MeshMin{0, 0}, MeshMax{0, 0};
};

// ---- What the bed mesh needs of probing deferred to the microcontroller ----------
// A probe kind that can run its taps on the microcontroller offers these; the session
// itself comes from the NewDeferredTapSession hook, filled by the start-up code of the
// deferred probing module.

// The failures of deferred probing, the kinds that package owns.
inline constexpr const common::ErrorKind& kDeferredError = deferred_probe::kError;
inline constexpr const common::ErrorKind& kDeferredAbort = deferred_probe::kAbort;
inline constexpr const common::ErrorKind& kDeferredCancelled = deferred_probe::kCancelled;
// A probe point outside the axis limits: a kind of abort that fails the calibration.
inline constexpr const common::ErrorKind& kDeferredRangeError = deferred_probe::kRangeError;

// The probe's context as the bed mesh reads it; the session hook is handed the same
// object, a deferred_probe::Context of the probe kind.
using DeferredProbeContext = deferred_probe::ProbeParamsSource;
using DeferredProbeContextPtr = deferred_probe::ProbeParamsSourcePtr;

class DeferredTapSession {
 public:
  virtual ~DeferredTapSession() = default;
  // The taps of every point, in point order; fails with an error of one of the kinds
  // above, or any other.
  virtual common::Result<std::vector<std::vector<ProbeResult>>> Run(const std::vector<Point>& points) = 0;
  // Asks the running session to stop; it checks between its steps.
  virtual void RequestCancel() = 0;
};
using DeferredTapSessionPtr = std::shared_ptr<DeferredTapSession>;

// (printer, context, command, horizontal move Z, travel speed, retract distance; 0 means
// the larger of the probe's sample retract distance and 3 mm).
using NewDeferredTapSessionFn = std::function<common::Result<DeferredTapSessionPtr>(
    printer::Printer& printer, DeferredProbeContextPtr context, gcode::GCodeCommand& gcmd, double horizontal_move_z,
    double speed, double retract_dist)>;
inline NewDeferredTapSessionFn NewDeferredTapSession;

// The probe capabilities deferred probing asks for.
using DeferredProbeProvider = deferred_probe::ContextProvider;
using DeferredUnavailableReasoner = deferred_probe::UnavailableReasoner;

class ProbeManager;

// The travel height of the bed mesh object, the default height of deferred probing.
class HorizontalMoveZSource {
 public:
  virtual ~HorizontalMoveZSource() = default;
  virtual double GetHorizontalMoveZ() const = 0;
};

// Samples on the fly with an eddy-current probe while the tool head follows the rapid
// path.
class RapidScanHelper {
 public:
  RapidScanHelper(configfile::Printer* printer, ProbeManager* manager) : printer_(printer), manager_(manager) {}
  common::Status Init(const configfile::ConfigWrapper& config, FinalizeFunc finalize);
  common::Status PerformRapidScan(gcode::GCodeCommand& gcmd);

 private:
  common::Status Scan(gcode::GCodeCommand& gcmd, probe::Probe& probe, homing::HomingToolHead& toolhead,
                      homing::ProbeSession& session, double speed, double scan_height);
  common::Status DescendToScanHeight(gcode::GCodeCommand& gcmd, probe::Probe& probe,
                                     homing::HomingToolHead& toolhead, double scan_height);

  configfile::Printer* printer_;
  ProbeManager* manager_;
  double speed_ = 50;
  double scan_height_ = 5;
  FinalizeFunc finalize_;
};

class ProbeManager {
 public:
  static common::Result<std::unique_ptr<ProbeManager>> New(const configfile::ConfigWrapper& config,
                                                           OriginConfig origin, FinalizeFunc finalize);

  // Lays out the grid (radius only on a round bed) and hands the standard path to the
  // host-paced helper.
  common::Status GeneratePoints(int x_count, int y_count, Point mesh_min, Point mesh_max, std::optional<double> radius,
                                Point origin, const std::string& method);
  std::vector<Point> GetStdPath() const;
  std::vector<RapidPoint> RapidPath() const;
  std::optional<Point> GetZeroRefPos() const { return zero_ref_pos_; }
  ZrefMode GetZeroRefMode() const { return zref_mode_; }
  const std::map<int, std::vector<Point>>& GetSubstitutes() const { return substitutes_; }
  const std::vector<Point>& GetBasePoints() const { return base_points_; }
  double Overshoot() const { return overshoot_; }

  // Probes the grid by the command's method.
  common::Status StartProbe(gcode::GCodeCommand& gcmd);
  // Sets the cancel flag of a running deferred session; false when none runs.
  bool CancelProbe();
  std::string DeferredSkipReason() const { return deferred_skip_; }

  // What GeneratePoints replaces, so that a read of another grid can put it back.
  struct Grid {
    std::vector<Point> base_points;
    std::map<int, std::vector<Point>> substitutes;
    ZrefMode zref_mode = ZrefMode::kDisabled;
    double overshoot = 0;
  };
  Grid SaveGrid() const { return {base_points_, substitutes_, zref_mode_, overshoot_}; }
  void RestoreGrid(Grid grid);

 private:
  ProbeManager(configfile::Printer* printer) : printer_(printer), rapid_scan_(printer, this) {}
  common::Status InitFaultyRegions(const configfile::ConfigWrapper& config);
  common::Status ProcessFaultyRegions(Point grid_min, Point grid_max, std::optional<double> radius);
  std::vector<RapidPoint> DirChange(Point last, Point next, bool ascending) const;
  std::vector<RapidPoint> FaultyPath(Point last_move, int idx, bool ascending, bool dir_change) const;
  DeferredProbeContextPtr DeferredContext(configfile::PrinterObject& probe);
  // The deferred run's outcome; none after an abort, when host-paced probing takes over.
  std::optional<common::Status> RunDeferred(gcode::GCodeCommand& gcmd, DeferredProbeContextPtr context);
  common::Status FinalizeDeferredProbe(const std::vector<std::vector<ProbeResult>>& taps,
                                       const probe::ProbeParams& params);
  void Notify(const std::string& message);

  configfile::Printer* printer_;
  double cfg_overshoot_ = 0;
  OriginConfig orig_config_;
  FinalizeFunc finalize_;
  bool deferred_probe_ = true;
  double deferred_retract_dist_ = 0;
  std::vector<std::pair<Point, Point>> faulty_regions_;
  double overshoot_ = 0;
  std::optional<Point> zero_ref_pos_;
  ZrefMode zref_mode_ = ZrefMode::kDisabled;
  std::vector<Point> base_points_;
  std::map<int, std::vector<Point>> substitutes_;
  bool is_round_ = false;
  std::shared_ptr<probe::ProbePointsHelper> probe_helper_;
  RapidScanHelper rapid_scan_;
  std::string deferred_skip_ = "unknown reason";
  DeferredTapSessionPtr active_deferred_;
};

// Each result as a full record: a result that offers only its bed Z gets zeros around it.
std::vector<ProbeResult> ProbeResultsToManual(const std::vector<homing::ProbeResultPtr>& results);

}  // namespace zelto::bed_mesh
