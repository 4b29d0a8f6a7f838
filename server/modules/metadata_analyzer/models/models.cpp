#include "server/modules/metadata_analyzer/models/models.h"

#include <algorithm>

namespace varnod::modules::metadata_analyzer {

namespace {

using common::json_detail::ReadMember;

}  // namespace

bool MeridanMetadata::HasPauseAtLayer(std::int64_t layer) const {
  return PauseLayers && std::find(PauseLayers->begin(), PauseLayers->end(), layer) != PauseLayers->end();
}

void to_json(common::Json& j, const MeridanActiveNozzles& v) { j = v.value; }
void from_json(const common::Json& j, MeridanActiveNozzles& v) { j.get_to(v.value); }

void to_json(common::Json& j, const MeridanToolStatistics& v) {
  j = common::Json{{"tool_id", v.ToolID}, {"retractions", v.Retractions}, {"z_hops", v.ZHops}, {"switches", v.Switches}};
}
void from_json(const common::Json& j, MeridanToolStatistics& v) {
  ReadMember(j, "tool_id", v.ToolID);
  ReadMember(j, "retractions", v.Retractions);
  ReadMember(j, "z_hops", v.ZHops);
  ReadMember(j, "switches", v.Switches);
}

void to_json(common::Json& j, const MeridanPresetPrintTime& v) {
  j = common::Json{{"tool_id", v.ToolID}, {"preset_id", v.PresetID}, {"print_time", v.PrintTime}};
}
void from_json(const common::Json& j, MeridanPresetPrintTime& v) {
  ReadMember(j, "tool_id", v.ToolID);
  ReadMember(j, "preset_id", v.PresetID);
  ReadMember(j, "print_time", v.PrintTime);
}

void to_json(common::Json& j, const MeridanLineSpeed& v) {
  j = common::Json{{"line_type", v.LineType},
                   {"base_profile", v.BaseProfile},
                   {"base_speed", v.BaseSpeed},
                   {"base_acceleration", v.BaseAcceleration},
                   {"jerk", v.Jerk}};
}
void from_json(const common::Json& j, MeridanLineSpeed& v) {
  ReadMember(j, "line_type", v.LineType);
  ReadMember(j, "base_profile", v.BaseProfile);
  ReadMember(j, "base_speed", v.BaseSpeed);
  ReadMember(j, "base_acceleration", v.BaseAcceleration);
  ReadMember(j, "jerk", v.Jerk);
}

void to_json(common::Json& j, const MeridanMetadata& v) {
  j = common::Json::object();
  j["service_lines_count"] = v.ServiceLinesCount;
  j["task_time_quality"] = v.TaskTimeQuality;
  j["task_time_standard"] = v.TaskTimeStandard;
  j["task_time_fast"] = v.TaskTimeFast;
  j["task_time_draft"] = v.TaskTimeDraft;
  j["compatible_printers"] = v.CompatiblePrinters;
  j["is_meridan_x2"] = v.IsMeridanX2;
  j["is_complete"] = v.IsComplete;
  j["active_nozzles"] = v.ActiveNozzles;
  j["nozzle_1_type"] = v.Nozzle1Type.value;
  j["nozzle_2_type"] = v.Nozzle2Type.value;
  j["layer_height"] = v.LayerHeight;
  j["uses_support"] = v.UsesSupport;
  j["is_soluble"] = v.IsSoluble;
  j["vase_mode"] = v.VaseMode;
  j["filament_length_1"] = v.FilamentLength1;
  j["filament_length_2"] = v.FilamentLength2;
  j["first_layer_shadow"] = v.FirstLayerShadow;
  j["pause_layers"] = v.PauseLayers;
  j["image_lines_count"] = v.ImageLinesCount;
  j["tool_statistics"] = v.ToolStatistics;
  j["preset_print_times"] = v.PresetPrintTimes;
  j["line_speed_map"] = v.LineSpeedMap;
}
void from_json(const common::Json& j, MeridanMetadata& v) {
  ReadMember(j, "service_lines_count", v.ServiceLinesCount);
  ReadMember(j, "task_time_quality", v.TaskTimeQuality);
  ReadMember(j, "task_time_standard", v.TaskTimeStandard);
  ReadMember(j, "task_time_fast", v.TaskTimeFast);
  ReadMember(j, "task_time_draft", v.TaskTimeDraft);
  ReadMember(j, "compatible_printers", v.CompatiblePrinters);
  ReadMember(j, "is_meridan_x2", v.IsMeridanX2);
  ReadMember(j, "is_complete", v.IsComplete);
  ReadMember(j, "active_nozzles", v.ActiveNozzles);
  ReadMember(j, "nozzle_1_type", v.Nozzle1Type.value);
  ReadMember(j, "nozzle_2_type", v.Nozzle2Type.value);
  ReadMember(j, "layer_height", v.LayerHeight);
  ReadMember(j, "uses_support", v.UsesSupport);
  ReadMember(j, "is_soluble", v.IsSoluble);
  ReadMember(j, "vase_mode", v.VaseMode);
  ReadMember(j, "filament_length_1", v.FilamentLength1);
  ReadMember(j, "filament_length_2", v.FilamentLength2);
  ReadMember(j, "first_layer_shadow", v.FirstLayerShadow);
  ReadMember(j, "pause_layers", v.PauseLayers);
  ReadMember(j, "image_lines_count", v.ImageLinesCount);
  ReadMember(j, "tool_statistics", v.ToolStatistics);
  ReadMember(j, "preset_print_times", v.PresetPrintTimes);
  ReadMember(j, "line_speed_map", v.LineSpeedMap);
}

void to_json(common::Json& j, const GCodeMetadata& v) {
  j = common::Json::object();
  j["schema_version"] = v.SchemaVersion;
  j["proivder"] = v.Provider;
  j["lines_total"] = v.LinesTotal;
  j["preview_path"] = v.PreviewPath;
  if (v.Meridan) j["meridan"] = *v.Meridan;
  j["checksum"] = v.Checksum;
}
void from_json(const common::Json& j, GCodeMetadata& v) {
  // A record without a schema member is of no version this program wrote.
  v.SchemaVersion = 0;
  ReadMember(j, "schema_version", v.SchemaVersion);
  ReadMember(j, "proivder", v.Provider);
  ReadMember(j, "lines_total", v.LinesTotal);
  ReadMember(j, "preview_path", v.PreviewPath);
  ReadMember(j, "meridan", v.Meridan);
  ReadMember(j, "checksum", v.Checksum);
}

void to_json(common::Json& j, const RequestAnalysis& v) { j = common::Json{{"path", v.Path}}; }
void from_json(const common::Json& j, RequestAnalysis& v) { ReadMember(j, "path", v.Path); }

}  // namespace varnod::modules::metadata_analyzer
