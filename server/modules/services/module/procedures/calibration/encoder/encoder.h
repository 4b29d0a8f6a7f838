// The filament-feed encoder calibration: for each chosen tool a fixed length of
// filament is extruded and the tool's encoder asked how far it saw the filament move;
// the ratio becomes the tool's stored calibration ("_calib_enc_%d"), which the feed
// control of prints and the tool change read. It may run while a print is paused, and
// then leaves the print's temperatures alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/core/env/environment.h"
#include "server/modules/helpers/filament_control_helper/fc_helper.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::encoder {

using services_base::Library;

inline constexpr char kTitle[] = "Калибровка контроля подачи";
// The length the measurement extrudes, mm, and its feed rate, mm/min.
inline constexpr double kMeasureLength = 27.12;
inline constexpr double kPrimeLength = 10;
inline constexpr double kFeedrate = 120;
// A ratio outside these (in absolute value) is no calibration.
inline constexpr double kMinRatio = 0.5;
inline constexpr double kMaxRatio = 2.0;
// How long the sensors' connection is tried before the run gives up: a motion host
// that never answers must not hold the runner, and with it every procedure, for ever.
inline constexpr std::chrono::seconds kConnectDeadline{10};
inline constexpr char kNoConnection[] = "cannot reach the filament sensors";
// Appended to a failed tool's result line: the calibration it had stays stored (with
// its value), or the measured ratio could not be stored.
inline constexpr char kKeptText[] = ", оставлено прежнее значение (%f)";
inline constexpr char kNotStoredText[] = ", не удалось сохранить";

// Makes the run's sensor helper on a motion-host connection of its own, trying while
// `keep_trying` says so; null when it gave up.
using HelperFactory = std::function<std::shared_ptr<filament_control_helper::FcHelper>(
    const hwdata::Printer&, const std::function<bool()>& keep_trying)>;

// The ratio of a measurement: the extruder's forward travel per millimetre the encoder
// saw; 0 when it saw nothing.
double EncoderRatio(const filament_control_helper::EncoderData& data);
// A ratio that may be stored.
bool RatioValid(double ratio);

class CalibrateEncoder : public IService, public IServiceWithSpecialID, public IServiceAvailableDuringPause {
 public:
  // `helpers` unset: CreateFcHelper on the motion-host socket of `env`.
  explicit CalibrateEncoder(env::Environment env, HelperFactory helpers = {},
                            std::chrono::milliseconds connect_deadline = kConnectDeadline);
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kTitle; }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return "calibrate_encoder"; }
  bool IsAvailableDuringPause() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);

  env::Environment Env;
  HelperFactory helpers_;
  std::chrono::milliseconds connectDeadline_;
  RunState run_;
};

}  // namespace varnod::modules::services::encoder
