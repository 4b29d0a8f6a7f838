// The "sdcard_loop" printer object: a file printed by the virtual SD card repeats a
// section of itself. SDCARD_LOOP_BEGIN marks the start and the number of passes (0:
// without end), SDCARD_LOOP_END jumps back until the passes are used up, and
// SDCARD_LOOP_DESIST, sent from outside the file, abandons every open loop. Loops nest.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::sdcard_loop {

class SDCardLoop final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<SDCardLoop>> New(const configfile::ConfigWrapper& config);

  common::Status CmdLoopBegin(gcode::GCodeCommand& gcmd);
  common::Status CmdLoopEnd(gcode::GCodeCommand& gcmd);
  common::Status CmdLoopDesist(gcode::GCodeCommand& gcmd);

 private:
  struct LoopEntry {
    std::int64_t count;  // passes still to run including the current one; 0 is endless
    double position;     // the offset of the line after SDCARD_LOOP_BEGIN
  };
  SDCardLoop() = default;

  std::weak_ptr<virtual_sdcard::VirtualSD> sdcard_;
  std::vector<LoopEntry> loop_stack_;
};

void Register();

}  // namespace zelto::sdcard_loop
