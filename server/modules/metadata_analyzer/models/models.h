// The records of the job metadata analyzer ("metadata-analyzer"): what a job file is and,
// for jobs of the maker's slicer, the slicer's header. Other modules and the touchscreen
// read them as the analyzer writes them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/geometry/points.h"

namespace varnod::modules::metadata_analyzer {

inline constexpr char kModuleName[] = "metadata-analyzer";

struct MeridanToolStatistics {
  int tool_id = 0;
  int retractions = 0;
  int z_hops = 0;
  int switches = 0;  // tool changes
  bool operator==(const MeridanToolStatistics&) const = default;
  JSON_RECORD(MeridanToolStatistics, tool_id, retractions, z_hops, switches)
};

// The slicer's print time of one tool with one of its speed presets, as it wrote it.
struct MeridanPresetPrintTime {
  int tool_id = 0;
  int preset_id = 0;
  double print_time = 0;
  bool operator==(const MeridanPresetPrintTime&) const = default;
  JSON_RECORD(MeridanPresetPrintTime, tool_id, preset_id, print_time)
};

struct MeridanLineSpeed {
  int line_type = 0;
  int base_profile = 0;
  double base_speed = 0;
  double base_acceleration = 0;
  double jerk = 0;
  bool operator==(const MeridanLineSpeed&) const = default;
  JSON_RECORD(MeridanLineSpeed, line_type, base_profile, base_speed, base_acceleration, jerk)
};

// The maker's slicer header. A list the header never filled is absent (null).
struct MeridanMetadata {
  int service_lines_count = 0;
  int task_time_quality = 0;
  int task_time_standard = 0;
  int task_time_fast = 0;
  int task_time_draft = 0;
  std::optional<std::vector<std::string>> compatible_printers;
  bool is_meridan_x2 = false;
  bool is_complete = false;
  int active_nozzles = 0;
  int nozzle_1_type = 0;
  int nozzle_2_type = 0;
  double layer_height = 0;
  bool uses_support = false;
  bool is_soluble = false;
  bool vase_mode = false;
  double filament_length_1 = 0;
  double filament_length_2 = 0;
  std::optional<std::vector<geometry::Point2D>> first_layer_shadow;
  std::optional<std::vector<int>> pause_layers;
  int image_lines_count = 0;
  std::optional<std::vector<MeridanToolStatistics>> tool_statistics;
  std::optional<std::vector<MeridanPresetPrintTime>> preset_print_times;
  std::optional<std::vector<MeridanLineSpeed>> line_speed_map;
  bool operator==(const MeridanMetadata&) const = default;
  JSON_RECORD(MeridanMetadata, service_lines_count, task_time_quality, task_time_standard, task_time_fast,
              task_time_draft, compatible_printers, is_meridan_x2, is_complete, active_nozzles, nozzle_1_type,
              nozzle_2_type, layer_height, uses_support, is_soluble, vase_mode, filament_length_1,
              filament_length_2, first_layer_shadow, pause_layers, image_lines_count, tool_statistics,
              preset_print_times, line_speed_map)
};

// A job file's record; `meridan` is present only for jobs of the maker's slicer and is
// left out of the JSON otherwise.
struct GCodeMetadata {
  int schema_version = 0;
  std::string proivder;  // the slicer ("Unknown", "Meridan", ...); the key is spelled so
  int lines_total = 0;
  std::string preview_path;
  std::optional<MeridanMetadata> meridan;
  std::string checksum;
  bool operator==(const GCodeMetadata&) const = default;

  template <typename J>
  friend void to_json(J& j, const GCodeMetadata& m) {
    j = J::object();
    j["schema_version"] = m.schema_version;
    j["proivder"] = m.proivder;
    j["lines_total"] = m.lines_total;
    j["preview_path"] = m.preview_path;
    if (m.meridan) j["meridan"] = *m.meridan;
    j["checksum"] = m.checksum;
  }
  template <typename J>
  friend void from_json(const J& j, GCodeMetadata& m) {
    common::json_detail::ReadMember(j, "schema_version", m.schema_version);
    common::json_detail::ReadMember(j, "proivder", m.proivder);
    common::json_detail::ReadMember(j, "lines_total", m.lines_total);
    common::json_detail::ReadMember(j, "preview_path", m.preview_path);
    common::json_detail::ReadMember(j, "meridan", m.meridan);
    common::json_detail::ReadMember(j, "checksum", m.checksum);
  }
};

}  // namespace varnod::modules::metadata_analyzer
