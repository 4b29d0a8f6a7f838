// The filament runout watch of a running print.
//
// Every period (100 ms) the watch task reads the active tool's filament sensor; a sensor
// that is enabled and sees no filament sets the trigger, and before the job's next
// command the job pauses quietly or, with hot swap on, goes on with another tool. The
// watch starts once the job has homed or changed tools and rests while it homes.
//
// When the user resumes a job, the tool it paused with is checked again: the resume is
// refused while that tool is still empty, unless hot swap can change to another tool.
// The refusal texts are shown to the user as they stand.
#pragma once

#include <atomic>

#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/modifier_support.h"

namespace varnod::modules::gcode_player::playback::filament {

class FilamentRunoutSensor final : public FilamentModifierBase {
 public:
  FilamentRunoutSensor(hwdata::Printer printer, FilamentModifierServices services);
  ~FilamentRunoutSensor() override;

  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  // ---- the parts, reachable for their tests -------------------------------------------
  void processLoopTick();
  common::Status process(gcode_handling::ActionsLib* lib);
  common::Status prepareResume(gcode_handling::ActionsLib* lib);
  bool enabledForTool(int tool) const;
  bool Triggered() const { return fc_triggered_; }
  bool Ready() const { return fc_ready_; }

 private:
  common::Status handleRunout(gcode_handling::ActionsLib* lib);
  void mainLoop();

  std::atomic<bool> fc_triggered_{false}, fc_disabled_{false}, fc_ready_{false};
};

}  // namespace varnod::modules::gcode_player::playback::filament
