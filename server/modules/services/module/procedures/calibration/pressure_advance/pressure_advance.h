// The pressure-advance calibration: the printing tool prints the corner test job (20
// corners, corner n at the advance n × 0.005) through the playback, the user picks the
// cleanest corner, and its value goes into the tool's material profile. A built-in
// profile cannot change: the value goes into a copy under a name the user enters, and
// the copy replaces the built-in profile on every tool that used it.
//
// The profile page and the print options' switch-off come from template_settings,
// which every template print shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"
#include "server/modules/services/module/procedures/calibration/common/template_file.h"

namespace varnod::modules::services::calibration::pressure_advance {

using services_base::Library;

// ---- the template file -----------------------------------------------------------------

inline constexpr char kTemplateFileName[] = "paCalibrationTemplate.mrdq";
// ---- name rules of a profile copy ------------------------------------------------------

// Not empty, not beginning with ".", without "/" and "\".
bool isValidProfileName(const std::string& name);
// "N (1)" for N, the next free number after k for "N (k)", against the names of `list`.
std::string nextProfileCopyName(const std::string& name, const std::vector<fs_rw::DirEntry>& list);
// A built-in profile: bit 0 of Flag, or its file lies below the read-only base.
bool isBuiltInMaterialProfile(const material_profiles::ProfileWithAdditionalData& profile,
                              const std::string& read_only_base);


// What the template takes of the printing tool: its line width (the nozzle diameter ×
// 1.1), its slicer nozzle type (2 when it cannot be read), the print area.
struct PaTemplateSettings {
  double line_width = 0;
  int nozzle_type = 2;
  double max_x = 0;
  double max_y = 0;
};
PaTemplateSettings paTemplateSettingsForTool(Library* lib, std::uint32_t tool);

class PressureAdvanceCompensation : public IService {
 public:
  // `storage`: the server's paths (the temporary folder for the job, the read-only base
  // that holds the built-in profiles).
  explicit PressureAdvanceCompensation(env::StorageEnv storage) : storage_(std::move(storage)) {}
  // With another job in place of the generated corners (tests that print on a simulated
  // board, where the whole corner job would take the better part of an hour).
  PressureAdvanceCompensation(env::StorageEnv storage, std::string job)
      : storage_(std::move(storage)), job_(std::move(job)) {}

  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.PressureAdvanceCompensation.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  RunState run_;
  const env::StorageEnv storage_;
  const std::optional<std::string> job_;
};

}  // namespace varnod::modules::services::calibration::pressure_advance
