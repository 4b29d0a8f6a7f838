// The host-paced tap of a load-cell probe: one probing move onto the bed, the force of
// every sample of that move and its retract, a check of the sensor's counters, the
// tap's force curve for the subscribers of "load_cell_probe/dump_taps", and the
// probe's last Z result and retract. Deferred taps note their results here too, so
// the probe's status shows the latest tap of either kind.
//
// Everything runs on the reactor; the subscribers' list is guarded by its helper.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell/collector.h"
#include "motionhost/internal/extras/load_cell_probe/probing_move.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::load_cell_probe {

// The time and force of every sample of one tap.
struct TapAnalysis {
  std::vector<double> Time;
  std::vector<double> Force;

  // Elements that are missing or no number count as 0; one entry per sample.
  static TapAnalysis New(const value::List& samples);
  // {"time": [...], "force": [...], "is_valid": true}
  value::Value ToDict() const;
};

class TappingMove {
 public:
  // Registers "load_cell_probe/dump_taps" on the section's full name.
  static common::Result<std::unique_ptr<TappingMove>> New(const configfile::ConfigWrapper& config,
                                                          LoadCellProbingMove& probing_move);

  // One tap: the toolhead's X, Y, Z at contact.
  common::Result<std::array<double, 3>> RunTap(gcode::GCodeCommand& gcmd);
  void NoteZResult(double z);
  void NoteRetract(double distance) { last_retract_ = distance; }
  double GetLastRetract() const { return last_retract_; }
  // {"last_z_result": null or the Z, "last_retract", "is_last_tap_valid"}
  value::Value GetStatus(double eventtime) const;

 private:
  TappingMove() = default;

  LoadCellProbingMove* probing_move_ = nullptr;
  std::optional<double> last_result_;
  bool is_last_result_valid_ = false;
  double last_retract_ = 0;
  std::shared_ptr<load_cell::APIClientHelper> clients_;
};

}  // namespace zelto::load_cell_probe
