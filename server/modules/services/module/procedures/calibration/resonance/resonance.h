// Resonance compensation without an accelerometer: the printing tool prints the
// resonance test print (one L-shaped wall whose layers run at shaper frequencies from
// 20 to 70 Hz) through the playback, the user measures on each leg the height of the
// cleanest wall section, and the frequencies of the nearest layers go, with the printer
// type's shaper kind, into the settings ("input_shaper_freq_x", "input_shaper_freq_y",
// "input_shaper") and to the motion host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/storage/storage.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

namespace varnod::modules::services::calibration::resonance {

using services_base::Library;

inline constexpr char kTemplateFileName[] = "resonanceCalibrationTemplate.mrdq";
inline constexpr char kFieldX[] = "resonance_height_x";
inline constexpr char kFieldY[] = "resonance_height_y";
inline constexpr char kInputButton[] = "resonance_input";
inline constexpr char kInstructionButton[] = "resonance_instruction";

// Sets "speedmode" to the fast mode 2 for the test print, listed first in `disabled`
// (and its journal) with the mode it had, so that the restore of the list, or the next
// start after a crash during the print, puts the old mode back; nothing is listed when
// it already was 2. A store without the key counts as mode 1, the printer's default,
// which comes back afterwards; any other read failure is "read the speed mode: %w", a
// list that cannot be journalled leaves the mode alone, a refused write is "set the fast
// speed mode: %w".
common::Status forceFastSpeedMode(storage::Storage& store, template_settings::DisabledSettings& disabled);

class ResonanceCompensation : public IService {
 public:
  // `storage`: the server's paths (the temporary folder the test print is written to).
  explicit ResonanceCompensation(env::StorageEnv storage) : storage_(std::move(storage)) {}
  // With another test print in place of the built-in one (tests).
  ResonanceCompensation(env::StorageEnv storage, std::string job)
      : storage_(std::move(storage)), job_(std::move(job)) {}

  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.ResonanceCompensation.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  RunState run_;
  const env::StorageEnv storage_;
  const std::optional<std::string> job_;
};

}  // namespace varnod::modules::services::calibration::resonance
