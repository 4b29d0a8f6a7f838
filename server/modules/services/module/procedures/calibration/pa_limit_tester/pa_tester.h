// The development pressure-advance tester: 41 short straight lines side by side, each at
// another pressure advance from 0 to 0.2, while the tool head's load cell and tool 0's
// filament sensor collect samples. Both sample series are written as JSON arrays into
// the server's own temporary folder for offline study; nothing in the system reads them,
// and the run stores no setting and computes no result.
#pragma once

#include <cstdint>
#include <string>

#include "server/core/env/environment.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration::pa_limit_tester {

using services_base::Library;

inline constexpr char kServiceName[] = "[dev] PA Calibrator test";
inline constexpr char kTitle[] = "Калибровка ОД";
// The sample files, in the server's own temporary folder (created 0700 below the
// temporary path), each written whole under a fresh name and renamed into place.
inline constexpr char kLoadCellFile[] = "pa_run_lc.json";
inline constexpr char kEncoderFile[] = "pa_run_enc0.json";

inline constexpr int kLines = 41;
inline constexpr double kMaxAdvance = 0.2;
inline constexpr double kSegment = 20;    // mm, three per line
inline constexpr double kLineGap = 2;     // mm between neighbouring lines
inline constexpr int kLinesPerBatch = 4;  // lines per sample collection

// The pressure advance of line j: 0 for lines 0 (dry) and 1, then up to 0.2 at line 40.
double LineAdvance(int j);
// The extrusion of one 20 mm segment for the profile's flow multiplier (percent; a
// value that is not positive counts as 100).
double SegmentExtrusion(double flow_multiplier);
// The pattern's extent in X and Y, and the start of line 0 that centres it in a print
// volume of max_x × max_y.
struct Pattern {
  double width = 0;
  double height = 0;
  double x0 = 0;
  double y0 = 0;
};
Pattern CentredPattern(double max_x, double max_y);

class PATester : public IService, public IServiceWithSpecialID {
 public:
  // The sample files go below `env.Storage.TempPath`.
  explicit PATester(env::Environment env) : Env(std::move(env)) {}

  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kServiceName; }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return "limit_tester"; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  void updatePaLabel(ServiceUiTracker& tracker, double advance);

  env::Environment Env;
  RunState run_;
};

}  // namespace varnod::modules::services::calibration::pa_limit_tester
