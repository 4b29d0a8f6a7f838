// The lift of the nozzle over the job's own height that no job line asked for (a
// pause's park, a tool change's lift, the short layer's dwell), kept in a small file of
// its own in the persistent path for power-loss restore.
//
// The playback writes it, bound to the job line it was playing, before the nozzle goes up
// (height unknown: it moves), once it stands up (the height, and the job's Z it stands
// over), and before it goes down again (unknown). The motion host's power-loss dump keeps
// the last job line that sent it something, which is the recorded one or one before it
// when the lines between sent nothing; a line after the recorded one executes only after
// the lowering has run. A record of a line before the dump's says nothing of the cut. A
// restore in the model declares its height with the record, and is not offered while the
// record says the nozzle was moving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace varnod::modules::power_restore {

inline constexpr char kLiftRecordFile[] = "power_restore_lift.json";

struct LiftRecord {
  std::uint32_t line = 0;      // the job line that was playing
  std::optional<double> lift;  // mm over the job's height; none while the nozzle moves
  double base_z = 0;           // the job's Z the lift stands over
  bool operator==(const LiftRecord&) const = default;
};

// Replaces the record (atomically, in `persistent_path`).
common::Status RecordLift(const std::string& persistent_path, const LiftRecord& record);
// The record; none without one.
common::Result<std::optional<LiftRecord>> RecalledLift(const std::string& persistent_path);
// Removes the record (none is no failure).
common::Status ForgetLift(const std::string& persistent_path);

// The record when it tells of the cut at `line` (the dump's line, or its 16 bits when
// `low_bits`): the recorded line is that line or one after it (within half the 16-bit
// range, for the low bits); none otherwise.
std::optional<LiftRecord> LiftAtCut(const std::optional<LiftRecord>& record, std::uint32_t line, bool low_bits);

}  // namespace varnod::modules::power_restore
