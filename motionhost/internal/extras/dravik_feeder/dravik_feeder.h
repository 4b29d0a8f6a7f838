// The printer objects "dravik_feeder NAME": one of the maker's filament feeders, which a
// microcontroller talks to over a transmit pin and selects through two multiplexer
// address pins. DRAVIK_FEEDER_SET_MODE switches a feeder between stop, work, eject and
// inject with their strengths, lengths and speed; DRAVIK_FEEDER_DUMP_INFO has the
// firmware report the feeder's state, which is logged.
//
// Threads: loading and the commands run on the reactor; the dump arrives on the link's
// receive task and is only logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::extras::dravik_feeder {

inline constexpr std::uint32_t kPulseTicks = 17475;

// An integer literal as the feeder names carry it: an optional sign, then decimal
// digits, octal after a leading 0 or 0o, hexadecimal after 0x, binary after 0b, single
// underscores between digits, within 64 bits. Nothing when it is not one.
std::optional<std::int64_t> ParseIntLiteral(std::string_view text);

// The one line the feeder's dump is logged as.
std::string DumpLogLine(const std::string& name, int oid, const msgproto::Params& params);

class DravikFeeder final : public configfile::PrinterObject, public std::enable_shared_from_this<DravikFeeder> {
 public:
  static common::Result<std::shared_ptr<DravikFeeder>> New(const configfile::ConfigWrapper& config);

  const std::string& GetName() const { return name_; }
  std::int64_t GetID() const { return id_; }
  // Each sends its command with the feeder's oid (and the value).
  void SetInjectModeStrength(std::uint32_t value);
  void SetMaxWorkStrength(std::uint32_t value);
  void SetEjectMode(std::uint32_t length);
  void SetWorkMode();
  void SetStopMode();
  void SetWorkNoCheck();
  void SetInjectMode(std::uint32_t length);
  // Sends nothing for 0.
  void SetEjectSpeed(std::uint32_t value);
  void DravikFeederDumpInfo();

 private:
  DravikFeeder() = default;
  common::Status BuildConfig();
  common::Status CmdSetMode(gcode::GCodeCommand& gcmd);
  common::Status CmdDumpInfo(gcode::GCodeCommand& gcmd);
  // The feeder's pause between two commands that change its drive; the print-time
  // calculator has no feeder and skips it.
  void Wait();
  void SendValue(const std::shared_ptr<serialhdl::CommandWrapper>& cmd, std::optional<std::uint32_t> value);

  configfile::Printer* printer_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  std::string tx_pin_, a0_pin_, a1_pin_;
  int oid_ = 0;
  std::string name_;
  std::int64_t id_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> dump_info_cmd_, set_inject_strength_cmd_, set_max_work_strength_cmd_,
      set_eject_mode_cmd_, set_work_mode_cmd_, set_inject_mode_cmd_, set_stop_mode_cmd_, send_work_no_check_cmd_,
      set_eject_speed_cmd_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> dump_response_;
};

// Registers the module "dravik_feeder" (named sections only).
void Register();

}  // namespace zelto::extras::dravik_feeder
