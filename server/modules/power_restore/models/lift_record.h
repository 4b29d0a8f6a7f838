// The lift of the nozzle over the job's own height that no job line asked for (a
// pause's park, a tool change's lift, the short layer's dwell), kept in a small file of
// its own in the persistent path for power-loss restore.
//
// The playback writes it, bound to the job line it was playing, before the nozzle goes up
// (height unknown: it moves), once it stands up (the height), and before it goes down
// again (unknown). The motion host's power-loss dump keeps the job line whose moves were
// executing, and the next line executes only after the lowering has run: a record of
// another line than the dump's says nothing of the cut. A restore in the model declares
// its height with the record of the cut's line, and is not offered while that record
// says the nozzle was moving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace varnod::modules::power_restore {

inline constexpr char kLiftRecordFile[] = "power_restore_lift.json";

struct LiftRecord {
  std::uint32_t line = 0;     // the job line that was playing
  std::optional<double> lift; // mm over the job's height; none while the nozzle moves
  bool operator==(const LiftRecord&) const = default;
};

// Replaces the record (atomically, in `persistent_path`).
common::Status RecordLift(const std::string& persistent_path, const LiftRecord& record);
// The record; none without one.
common::Result<std::optional<LiftRecord>> RecalledLift(const std::string& persistent_path);
// Removes the record (none is no failure).
common::Status ForgetLift(const std::string& persistent_path);

// What a record says of the cut at `line` (the dump's line, or its 16 bits when
// `low_bits`): none when it says nothing of it (no record, another line), else the
// lift, with none for a nozzle on its way.
std::optional<std::optional<double>> LiftAtCut(const std::optional<LiftRecord>& record, std::uint32_t line,
                                               bool low_bits);

}  // namespace varnod::modules::power_restore
