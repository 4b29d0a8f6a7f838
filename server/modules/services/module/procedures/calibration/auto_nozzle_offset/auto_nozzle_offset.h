// The automatic nozzle alignment of a two-nozzle switching head: both nozzles print a
// small tower each (the second one with a zero offset), the head's Z probe finds the
// front and the right edge of each tower by bisection along short probe lines, and the
// difference between the towers is offered as the new stored XY offset of tool 1.
//
// The edge search reaches the printer only through `EdgeProbe`, so it can be walked
// over a modelled surface; the procedure's own probe goes through the held G-code
// queue. A probe reading that fails ends the measurement on an error page and then fails
// the run: a height taken as 0 (or a trigger height made up) would put a wrong offset
// into every later print while looking like a good result. The heaters and the fans are
// put back as they were before the run, on every way out and before a page waits.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration::auto_nozzle_offset {

using geometry::Point2D;
using services_base::Library;

// The tool whose offset is measured against tool 0.
inline constexpr int kAlignedTool = 1;
// Where the template puts each nozzle's tower, in print coordinates.
inline constexpr Point2D kTowerTool0{130, 25};
inline constexpr Point2D kTowerTool1{70, 25};
inline constexpr double kSafeZ = 5;
inline constexpr double kProbeLineLength = 8;
// Above the start height between two probes of a side.
inline constexpr double kLift = 1;
inline constexpr double kBisectionStop = 0.0005;
// Offsets beyond this (either component) are offered as suspicious.
inline constexpr double kPlausibleOffset = 2;
// The result page shows offsets in tenths of a millimetre.
inline constexpr double kDisplayScale = 10;
inline constexpr double kProbeSpeed = 1.0;
inline constexpr char kTemplateFileName[] = "шаблона";
inline constexpr double kTemplateLineWidth = 0.55;
inline constexpr double kTemplateLayerHeight = 0.2;
inline constexpr double kTemplateFeedrate = 2400;

inline constexpr common::ErrorKind kMeasurementCancelled{"nozzle_alignment_cancelled"};
inline constexpr common::ErrorKind kProbeReadingFailed{"nozzle_alignment_probe_reading"};
inline constexpr common::ErrorKind kIncorrectTrigger{"nozzle_alignment_trigger"};
inline constexpr common::ErrorKind kProfilesCancelled{"nozzle_alignment_profiles_cancelled"};
inline constexpr char kCancelledText[] = "automatic nozzle calibration cancelled";
inline constexpr char kProfilesCancelledText[] = "print profiles selection cancelled";

// ---- what both nozzle-offset measurements share ------------------------------------

// One probe of `method` where the head is, through the held queue: the probe line, the
// wait for it and the height it left in the probe's status. A reading that fails is an
// error of kind kProbeReadingFailed; a refused line is the queue's error.
common::Result<double> ProbeOnce(Library* lib, const hwdata::ZHomingMethod& method);

// How a followed template print ended.
struct TemplateEnd {
  bool cancelled = false;  // the user asked to cancel it
  gcode_player::Status last;
};
// Starts the job file at `path` on the playback (without its end moves), then follows
// it until it ended, with the stage progress set from its current line; `wants_cancel`
// sees each status and decides on a cancel. An error when the print could not be
// started or its status could not be read.
common::Result<TemplateEnd> PlayTemplate(Library* lib, ServiceUiTracker& tracker, const std::string& path,
                                         const std::function<bool(const gcode_player::Status&)>& wants_cancel);

// Lines joined with "\n", as a job file holds them.
std::string JoinLines(const std::vector<std::string>& lines);

// The offset of the aligned tool over a measurement: cleared to (0, 0) for the template
// (tool 1 prints unshifted) and stored again when the run ends however it ends, from
// the buffer: the old offset unless a result was accepted. `who` prefixes the log line
// of a store that fails at the end. The old offset is journalled in `persistent_dir`
// before it is cleared (a journal that cannot be written fails the run with the offset
// untouched), so a server that stops during the print puts it back at its next start;
// the journal goes once the offset is final.
class AlignedOffset {
 public:
  AlignedOffset(storage::Storage& store, std::string persistent_dir, std::string who);
  AlignedOffset(const AlignedOffset&) = delete;
  AlignedOffset& operator=(const AlignedOffset&) = delete;
  ~AlignedOffset();

  // The accepted result, stored now too, so a refused store fails the run instead of
  // leaving the user to believe the offset set.
  void Accept(Point2D offset);

 private:
  storage::Storage& store_;
  std::string persistent_dir_;
  std::string who_;
  Point2D buffer_;
};

// ---- the edge search ---------------------------------------------------------------

// The printer as the edge search sees it.
class EdgeProbe {
 public:
  virtual ~EdgeProbe() = default;
  // Travels to (x, y) and waits for the move.
  virtual common::Status MoveXY(Point2D to) = 0;
  virtual common::Status MoveZ(double z) = 0;
  // Probes where the head is and reads the height found; a reading that fails is an
  // error of kind kProbeReadingFailed.
  virtual common::Result<double> ProbeHere() = 0;
  // "cancel" pressed on the current form (taken without waiting).
  virtual bool CancelPressed() = 0;
};

struct Trigger {
  double trigger = 0;  // between the height on the tower and the height off it
  double start = 0;    // the height found at the point on the tower
};
// Probes `a` (on the tower) and `b` (off it). Fails with kMeasurementCancelled,
// kProbeReadingFailed, or kIncorrectTrigger when `b` reads higher than `a`.
common::Result<Trigger> getTriggerValue(EdgeProbe& probe, Point2D a, Point2D b);
// The edge between `a` (on the tower) and `b` (off it), halving the segment until its
// ends lie less than 0.0005 apart.
common::Result<Point2D> measureSide(EdgeProbe& probe, Point2D a, Point2D b);
// The right and front edge of the tower printed about `target`, relative to it, in head
// coordinates (the probe sits at the head plus the pin's centre).
common::Result<Point2D> measureTower(EdgeProbe& probe, const hwdata::PinkyProperties& pin, Point2D target);

class AutoNozzleCalibration : public IService {
 public:
  // `storage`: the server's paths (the temporary folder the template is written to, the
  // persistent one for the switched-off print options).
  explicit AutoNozzleCalibration(env::StorageEnv storage) : storage_(std::move(storage)) {}
  // With another template job in place of the generated one (tests that print on a
  // simulated board, whose towers stand in its probe's surface).
  AutoNozzleCalibration(env::StorageEnv storage, std::string job)
      : storage_(std::move(storage)), job_(std::move(job)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.AutomaticNozzleCalibration.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);

  RunState run_;
  const env::StorageEnv storage_;
  const std::optional<std::string> job_;
};

}  // namespace varnod::modules::services::calibration::auto_nozzle_offset
