// The alignment template print of a two-tool printer: a one-layer job in which each tool
// traces the outline of a cross of rings and prints its half of two vernier combs (one
// along X, one along Y). Tool 0's teeth stand 4.75 mm apart, tool 1's 4.65 mm (5.92 and
// 5.82 mm on 0.8 mm nozzles), both from a common centre tooth, so tooth n on either side
// lines up when the tools lie n × 0.1 mm apart along that axis. The user reads that and
// enters it in the manual nozzle alignment.
//
// The job goes through the playback like any print, with the print options off that
// must not act on it; the template-print form is shown until the print has ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

namespace varnod::modules::services::calibration::offset_template {

using services_base::Library;

// The two templates: for two 0.8 mm nozzles (slicer type 4) and for any other equal pair.
struct OffsetTemplate {
  const char* file_name;
  // The printed object in bed millimetres, as a JSON list of points.
  const char* outline;
  double layer_height;
  double line_width;
  double pitch_tool0;
  double pitch_tool1;
};
inline constexpr OffsetTemplate kTemplate08{"offsetTemplate08.mrdq", "[[31,31],[170,31],[170,170],[31,170]]", 0.3,
                                            0.88, 5.92, 5.82};
inline constexpr OffsetTemplate kTemplate{"offsetTemplate.mrdq", "[[15,13],[145,13],[145,145],[15,145]]", 0.2, 0.55,
                                          4.75, 4.65};
inline constexpr char kObjectName[] = "dravik_offset_template";
inline constexpr char kHomingLine[] = "G28 ;home axes + bed leveling";
inline constexpr char kExtrusionModeLine[] = "M82 ;absolute extrusion mode";
inline constexpr char kBedMeshLine[] =
    "BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0.5 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
    "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=10 SAMPLES_RESULT=average";
inline constexpr char kNozzleTypesDiffer[] = "nozzle types differ";

// The template for two tools of these slicer nozzle types; "nozzle types differ" when
// they differ.
common::Result<OffsetTemplate> ChooseTemplate(int type0, int type1);
// The job text of a template, made once and kept for the life of the process.
const std::string& TemplateJob(const OffsetTemplate& t);
// The job with the object and the adaptive bed mesh defined right after the extrusion
// mode line (for a print with the bed mesh in use); an error when an anchor is missing.
common::Result<std::string> WithBedMesh(std::string_view job, const OffsetTemplate& t);

// Writes and starts the template print: nozzle types, the job (with the bed mesh when
// it is used), the options off, the queue handed to the playback, the start. On a
// failure after the switch-off the options are on again.
common::Result<template_settings::DisabledSettings> printOffsetTemplate(Library* lib, TemplatePlayer& player,
                                                                        const env::StorageEnv& storage);

class PrintOffsetTemplate : public IService {
 public:
  // `storage`: the server's paths (the temporary folder for the job, the persistent one
  // for the switched-off options).
  explicit PrintOffsetTemplate(env::StorageEnv storage) : storage_(std::move(storage)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.PrintOffsetTemplate.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  RunState run_;
  const env::StorageEnv storage_;
};

}  // namespace varnod::modules::services::calibration::offset_template
