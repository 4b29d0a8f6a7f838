// The records of the metadata analyzer ("metadata-analyzer") that its callers share: the
// description of one print job, and the header record of the maker's slicer.
//
// The touchscreen, the slicer link and the procedures read the record over HTTP; the
// playback, the print-time calculator and the services module read it in process. The
// same JSON text is the job's cache file (the job path followed by ".metadata").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/geometry/points.h"
#include "server/core/storage/value_types.h"

namespace varnod::modules::metadata_analyzer {

inline constexpr char kName[] = "metadata-analyzer";

// Records made by this version; a cached record of another version is stale.
inline constexpr int kSchemaVersion = 9;

// The slicer that made a job.
using GCodeProvider = std::string;
inline constexpr char kProviderUnknown[] = "Unknown";
inline constexpr char kProviderMeridan[] = "Meridan";
inline constexpr char kProviderPrusaSlicer[] = "PrusaSlicer";
inline constexpr char kProviderOrcaSlicer[] = "OrcaSlicer";

// A printer model code the maker's slicer names in a job's header ("MERIDAN_K", ...).
using MeridanPrinterType = std::string;

// Which nozzles a job uses: 1 or 2 both, 3 only the first (tool 0), 4 only the second
// (tool 1); 0 when the header does not say.
struct MeridanActiveNozzles {
  std::int64_t value = 0;
  bool UsesBothNozzles() const { return value == 1 || value == 2; }
  friend bool operator==(MeridanActiveNozzles, MeridanActiveNozzles) = default;
};

struct MeridanToolStatistics {
  std::int64_t ToolID = 0;
  std::int64_t Retractions = 0;
  std::int64_t ZHops = 0;
  std::int64_t Switches = 0;  // tool changes
  bool operator==(const MeridanToolStatistics&) const = default;
};

// The slicer's estimate for one tool and speed preset, carried in the slicer's unit.
struct MeridanPresetPrintTime {
  std::int64_t ToolID = 0;
  std::int64_t PresetID = 0;
  double PrintTime = 0;
  bool operator==(const MeridanPresetPrintTime&) const = default;
};

// Base speed, acceleration and jerk of one line type.
struct MeridanLineSpeed {
  std::int64_t LineType = 0;
  std::int64_t BaseProfile = 0;
  double BaseSpeed = 0;
  double BaseAcceleration = 0;
  double Jerk = 0;
  bool operator==(const MeridanLineSpeed&) const = default;
};

// The header of a job of the maker's slicer. A field whose header line is absent keeps
// its zero value; a list no line filled is absent and written as null.
struct MeridanMetadata {
  std::int64_t ServiceLinesCount = 0;
  std::int64_t TaskTimeQuality = 0;
  std::int64_t TaskTimeStandard = 0;
  std::int64_t TaskTimeFast = 0;
  std::int64_t TaskTimeDraft = 0;
  std::optional<std::vector<MeridanPrinterType>> CompatiblePrinters;  // each once, in order of appearance
  bool IsMeridanX2 = false;
  bool IsComplete = false;  // the job file ends with an M2 command
  MeridanActiveNozzles ActiveNozzles;
  storage::MeridanNozzleType Nozzle1Type;
  storage::MeridanNozzleType Nozzle2Type;
  double LayerHeight = 0;  // mm
  bool UsesSupport = false;
  bool IsSoluble = false;
  bool VaseMode = false;
  double FilamentLength1 = 0;  // mm, tool 0
  double FilamentLength2 = 0;  // mm, tool 1
  // The first layer's outline on the bed; used only with more than 2 points.
  std::optional<std::vector<geometry::Point2D>> FirstLayerShadow;
  std::optional<std::vector<std::int64_t>> PauseLayers;  // each once, in order of appearance
  std::int64_t ImageLinesCount = 0;
  std::optional<std::vector<MeridanToolStatistics>> ToolStatistics;
  std::optional<std::vector<MeridanPresetPrintTime>> PresetPrintTimes;
  std::optional<std::vector<MeridanLineSpeed>> LineSpeedMap;

  bool HasPauseAtLayer(std::int64_t layer) const;
  bool operator==(const MeridanMetadata&) const = default;
};

// One job as the analyzer describes it.
struct GCodeMetadata {
  int SchemaVersion = kSchemaVersion;
  GCodeProvider Provider = kProviderUnknown;
  // Newline characters in the job file, as the file module's checksum counts them.
  std::int64_t LinesTotal = 0;
  // The preview image extracted from the job; empty when there is none.
  std::string PreviewPath;
  // Present only for jobs of the maker's slicer.
  std::optional<MeridanMetadata> Meridan;
  // SHA-256 of the whole job file, URL-safe Base64 with padding.
  std::string Checksum;
  bool operator==(const GCodeMetadata&) const = default;
};

// The body of PUT /metadata.
struct RequestAnalysis {
  std::string Path;
};

void to_json(common::Json& j, const MeridanActiveNozzles& v);
void from_json(const common::Json& j, MeridanActiveNozzles& v);
void to_json(common::Json& j, const MeridanToolStatistics& v);
void from_json(const common::Json& j, MeridanToolStatistics& v);
void to_json(common::Json& j, const MeridanPresetPrintTime& v);
void from_json(const common::Json& j, MeridanPresetPrintTime& v);
void to_json(common::Json& j, const MeridanLineSpeed& v);
void from_json(const common::Json& j, MeridanLineSpeed& v);
void to_json(common::Json& j, const MeridanMetadata& v);
void from_json(const common::Json& j, MeridanMetadata& v);
void to_json(common::Json& j, const GCodeMetadata& v);
void from_json(const common::Json& j, GCodeMetadata& v);
void to_json(common::Json& j, const RequestAnalysis& v);
void from_json(const common::Json& j, RequestAnalysis& v);

}  // namespace varnod::modules::metadata_analyzer
