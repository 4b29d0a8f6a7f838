// The recovery scan: reads a job from its first line up to a restart point and rebuilds
// the printer state that the lines before that point set up (position, arcs included,
// coordinate modes, nozzle, bed and chamber targets, the part fan, the job's speed
// factor, the selected tool, the slicer-job line type, the layer and its height).
// Power-loss restore turns the result into the playback's restart plan. Nothing is sent
// to the printer: the scan only reads the file and interprets the few commands that
// shape that state, matched by their full word.
//
// The file is read once, sequentially, with one read buffer (64 KiB, growing to 4 MiB
// for a long line) and no lines kept, so a scan near the end of a large job costs one
// pass over the file and constant memory.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/error.h"

namespace varnod::modules::gcode_player::recovery {

// The scan reached the end of the job without finding its restart point.
inline constexpr common::ErrorKind kTargetNotFound{"recovery target not found"};
inline constexpr char kTargetNotFoundText[] = "recovery target was not found";
// The 16 bits of the recorded line number name more than one line of the layer.
inline constexpr common::ErrorKind kTargetAmbiguous{"recovery target ambiguous"};
// A line longer than the largest read buffer.
inline constexpr common::ErrorKind kLineTooLong{"recovery line too long"};

inline constexpr std::size_t kFirstBufferSize = 64 * 1024;
inline constexpr std::size_t kMaxLineSize = 4 * 1024 * 1024;

struct RecoveryState {
  std::uint32_t StartLine = 0;  // 1-based: the first line to play after the restart
  std::int64_t Layer = 0;       // of the last layer marker applied
  // mm. To a target layer: the height the layer is printed on, the top of the layer
  // below (the marker's Z less its layer thickness R, or without both the Z before the
  // marker), which a layer restore puts on the plate. Otherwise the last marker's Z.
  double LayerZ = 0;
  double X = 0, Y = 0, Z = 0, E = 0;
  std::map<int, double> ToolTemperatures;  // tool -> last nozzle target, °C
  std::set<int> UsedTools;                 // tools a nozzle temperature command named
  double BedTemperature = 0;
  double ChamberTemperature = 0;
  int CurrentTool = 0;
  int LineType = 0;  // the last M1105 selection
  double FanSpeed = 0;       // the part fan as M106 sets it, 0 ... 255; 0 off
  double SpeedFactor = 100;  // the job's last M220, percent
  bool AbsoluteXYZ = true;
  bool AbsoluteE = true;
  // A slicer job's travel hop ("G10 Z", taken back by "G11 Z" or a move with Z) is in
  // effect: the nozzle stands one hop (the material's) over Z.
  bool ZHopped = false;
  // The start line itself lifts or lowers the nozzle by a hop: at the cut it stood
  // somewhere on the way.
  bool StartLineHops = false;
  bool operator==(const RecoveryState&) const = default;
};

// Applies one job line to the state (the commands that the scan interprets; any other
// line changes nothing).
void ApplyRecoveryCommand(RecoveryState& state, std::string_view line);

// Scans `path` to a target line (the state before that line, which is the start line)
// or to a target layer (the state after its first marker "M532 L<layer>", the start line
// the one after it, the layer's base as LayerZ). Give exactly one target (the other 0); the line is tested first.
common::Result<RecoveryState> AnalyzeRecoveryState(const std::string& path, std::uint32_t target_line,
                                                   std::int64_t target_layer);

// The restart point of a model restore whose recorded line number kept only its low 16
// bits: the first line at or after the marker of `layer` whose number matches the
// recorded one modulo 65536, within that layer (up to and including the marker that
// starts another layer). The playback stores the layer when it sends the marker, ahead
// of the motion host, so when the layer holds no such line, the restart point is the
// last matching line before the marker. Two matching lines in the layer refuse the
// restore (kTargetAmbiguous).
common::Result<RecoveryState> AnalyzeModelRecoveryState(const std::string& path, std::uint32_t recorded_line,
                                                        std::int64_t layer);

}  // namespace varnod::modules::gcode_player::recovery
