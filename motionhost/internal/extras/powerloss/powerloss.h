// The "powerloss" printer object of the [powerloss] section: the power-loss detector in
// the firmware of one microcontroller. The host configures it (the supply pin, the FRAM
// on the same microcontroller's I2C bus, the outputs to set when the supply fails),
// tells it the job line whose moves are executing (on the microcontroller's clock, as the
// moves before the line finish), and reads the 19-byte dump back for the printer
// server, which resumes an interrupted print from it ("powerloss/get_dump").
//
// Threads: loading, the configuration callback, the ready handler and the look-ahead
// callbacks run on the reactor; the two endpoints are called on an API reader thread and
// run their query on the reactor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/gcode_api.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::powerloss {

inline constexpr int kAdcSampleCount = 16;
inline constexpr int kFramAddress = 0x7A00;
inline constexpr int kFramSize = 1024;
inline constexpr std::uint16_t kDumpMagic = 0xB007;
inline constexpr std::uint8_t kDumpVersion = 3;
inline constexpr std::size_t kDumpSize = 19;
inline constexpr double kVoltsPerCount = 0.0075;

// The reply of "powerloss/get_dump" for a "powerloss_dump" response, or for none (the
// query failed): the ten-key record of a valid dump, else {valid: false, address,
// region_size}. A dump of the wrong size or with a wrong magic, version or CRC is
// logged as a warning.
value::Value DumpReply(const std::optional<msgproto::Params>& response);
// The reply of "powerloss/get_status" for a "powerloss_status" response.
value::Value StatusReply(const msgproto::Params& response);

class PowerLoss final : public configfile::PrinterObject,
                        public configfile::StatusProvider,
                        public webhooks::PowerLossLineQueue,
                        public std::enable_shared_from_this<PowerLoss> {
 public:
  static common::Result<std::shared_ptr<PowerLoss>> New(const configfile::ConfigWrapper& config);

  // The line of the G-code that follows: it becomes the executing line once the moves
  // queued so far have run. Nothing before the printer is ready.
  void QueueLineNumber(std::int64_t line) override;
  // The detector's state as its last status query found it (before any query: not
  // detected, not written, line 0, no voltages).
  value::Value GetStatus(double eventtime) override;

  // The look-ahead callback of a line (public for tests).
  void NoteLineTime(std::int64_t line, double print_time);

 private:
  PowerLoss() = default;
  common::Status BuildConfig();
  common::Status HandleGetDump(webhooks::WebRequest& req);
  common::Status HandleGetStatus(webhooks::WebRequest& req);

  configfile::Printer* printer_ = nullptr;
  printer::Printer* registry_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  std::string pin_;
  std::shared_ptr<bus::MCUI2C> fram_;
  int oid_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> set_line_cmd_;
  std::shared_ptr<serialhdl::CommandWrapper> queue_line_cmd_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> get_dump_cmd_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> query_status_cmd_;
  std::shared_ptr<output_pin::LookaheadToolhead> toolhead_;
  std::uint64_t last_line_clock_ = 0;
  value::Map last_event_;  // reactor only
};

// Registers the module "powerloss" (plain section only).
void Register();

}  // namespace zelto::extras::powerloss
