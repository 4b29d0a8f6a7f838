// The hidden second way of measuring tool 1's XY offset: both nozzles print a tower with
// two circular walls each (the second nozzle unshifted), and the head, lowered to just
// above the bed with its X and Y drivers at a low current, moves along diagonals through
// the gap between the walls until a driver reports a stall against them. A circle of the
// walls' known radius fitted to each wall's contacts gives the wall's centre; the mean
// deviation of a tower's two centres is its offset, and the difference between the
// towers is offered as the new offset. The stall sensitivity of the diagonal driver is
// tuned before the scan and that of the X driver after the result.
//
// A scan that fails (too few contacts, a probe reading of the scan height that fails, a
// probing error) ends the measurement on an error page and then fails the run; the old
// offset stays. The heaters and the fans are put back as they were before the run, and
// the X and Y drivers get the run currents of the motion host's configuration back, on
// every way out and before a page waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration::experimental_nozzle_offset {

using geometry::Point2D;
using services_base::Library;

inline constexpr char kTitle[] = "Experimental nozzle offset calibration";
inline constexpr char kSpecialID[] = "experimental_nozzle_offset_calibration";
inline constexpr char kTemplateFileName[] = "experimental_nozzle_offset_calibration.mrdq";
inline constexpr int kAlignedTool = 1;

inline constexpr double kFeatureRadius = 11.8625;
// The walls' centres relative to the tower's centre.
inline constexpr Point2D kLeftFeature{-4, 4};
inline constexpr Point2D kRightFeature{24, -13};
// Where the scan height is probed, relative to the left wall's centre: inside the gap.
inline constexpr Point2D kTriggerPoint{10.509374535385062, -10.509374535385062};
inline constexpr double kScanAboveBed = 0.1;
inline constexpr double kScanMargin = 1;
// The area widens towards the right wall (+X and -Y) by this much.
inline constexpr double kScanWidening = 4;
inline constexpr std::size_t kMinContacts = 3;

// The drivers the scan runs at kScanCurrent; they get back the run currents their TMC
// sections of the motion host's configuration give them.
inline constexpr const char* kScannedDrivers[] = {"stepper_x", "stepper_y"};
inline constexpr double kScanCurrent = 0.1;
inline constexpr double kScanAcceleration = 10000;
inline constexpr double kScanVelocity = 30;
inline constexpr double kSearchVelocity = 500;

inline constexpr char kScanExceedsArea[] = "template scan exceeds the print area";
inline constexpr char kScanCancelled[] = "calibration canceled";
inline constexpr common::ErrorKind kScanCancelledKind{"experimental_offset_cancelled"};

// The rectangle the gap scan covers for one tower, in head coordinates.
struct ScanArea {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// The area about the guessed wall centres; "template scan exceeds the print area" when
// it leaves 0 .. MaxX, 0 .. MaxY.
common::Result<ScanArea> scanArea(Point2D left_guess, Point2D right_guess, const hwdata::PrintVolume& volume);

struct FeatureCentres {
  Point2D left;
  Point2D right;
};
// The centres of both walls from their contacts: at least 3 on each, fitted with the
// known radius; when either of those fits fails, both by least squares.
common::Result<FeatureCentres> fitFeatures(const std::vector<Point2D>& left, const std::vector<Point2D>& right);

// A tower's offset: the mean deviation of its two walls' centres from where the tower
// about `centre` puts them (all in the same coordinates).
Point2D towerOffset(const FeatureCentres& found, Point2D centre);

// The procedure set's values.
inline constexpr double kXYProbeSpeed = 30;
inline const std::vector<Point2D> kToolTowerCenters = {{130, 195}, {60, 195}};

class ExperimentalNozzleOffsetCalibration : public IService, public IServiceWithSpecialID {
 public:
  // `storage`: the server's paths (the temporary folder the template is written to).
  explicit ExperimentalNozzleOffsetCalibration(env::StorageEnv storage, double xy_probe_speed = kXYProbeSpeed,
                                               std::vector<Point2D> tower_centres = kToolTowerCenters,
                                               std::optional<std::string> job = std::nullopt)
      : storage_(std::move(storage)),
        job_(std::move(job)),
        XYProbeSpeed(xy_probe_speed),
        ToolTowerCenters(std::move(tower_centres)) {}
  // With another template job in place of the generated one (tests that print on a
  // simulated board, whose printed walls stand in its stall lines).
  ExperimentalNozzleOffsetCalibration(env::StorageEnv storage, std::string job)
      : ExperimentalNozzleOffsetCalibration(std::move(storage), kXYProbeSpeed, kToolTowerCenters, std::move(job)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kTitle; }
  std::string GetSpecialID() override { return kSpecialID; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);

  RunState run_;
  const env::StorageEnv storage_;
  const std::optional<std::string> job_;

 public:
  // The speed of every stall-detection probing move, mm/s.
  const double XYProbeSpeed;
  // Each nozzle's tower centre in print coordinates; tools 0 and 1.
  const std::vector<Point2D> ToolTowerCenters;
};

}  // namespace varnod::modules::services::calibration::experimental_nozzle_offset
