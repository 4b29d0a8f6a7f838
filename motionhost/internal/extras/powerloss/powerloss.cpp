/*
 * Runs the host side of a power-loss detector on a microcontroller that logs print progress to an
 * FRAM. PowerLoss::New reads the configuration and sends the first setup commands, BuildConfig
 * adds the ones that need clocks and looks up the runtime commands, and the ready event supplies
 * the toolhead. Line numbers then flow from QueueLineNumber through the toolhead's lookahead to
 * NoteLineTime, which sends them to the board. In the other direction two API endpoints query the
 * board on the reactor, and DumpReply and StatusReply turn its answers into maps.
 */
#include "motionhost/internal/extras/powerloss/powerloss.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/chelper/msgblock.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::powerloss {

namespace {

// The parameter names in these formats are shared with the code below: DumpReply and StatusReply
// look response fields up by name, so a field renamed in kDumpFormat or kStatusFormat has to be
// renamed there too.
constexpr const char* kSetLineFormat = "powerloss_set_line oid=%c line_number=%u";
constexpr const char* kQueueLineFormat = "powerloss_queue_line oid=%c clock=%u line_number=%u";
constexpr const char* kGetDumpFormat = "powerloss_get_dump oid=%c";
constexpr const char* kDumpFormat = "powerloss_dump oid=%c valid=%c data=%*s";
constexpr const char* kQueryStatusFormat = "powerloss_query_status oid=%c";
constexpr const char* kStatusFormat =
    "powerloss_status oid=%c normal_valid=%c detected=%c dump_valid=%c fram_ready=%c write_error=%c "
    "normal_adc=%hu current_adc=%hu current_line=%u";

// Reads an unsigned number, least significant byte first: bytes 0x34 0x12 give 0x34 | 0x12 << 8 =
// 0x1234. The caller must make sure that at + bytes stays within b and that bytes is at most 4.
// The cast before the shift keeps a top byte of 0x80 or more out of signed arithmetic.
std::uint32_t LittleEndian(const msgproto::Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(b[at + static_cast<std::size_t>(i)]) << (8 * i);
  return v;
}

// A field may hold either bytes or text, and both yield the same raw bytes. A missing field or one
// of another type yields an empty list, which DumpReply then turns down by its size.
msgproto::Bytes BytesOf(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return msgproto::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// The answer for every case without a usable dump. It still carries the address and region size,
// so a client finds those two keys in either form of the reply.
value::Value InvalidDump() {
  return value::Map{{"valid", false}, {"address", kFramAddress}, {"region_size", kFramSize}};
}

}  // namespace

// Layout of the dump: magic at 0, version at 2, sequence at 3, clock at 7, line number at 11,
// reference ADC at 13, current ADC at 15, CRC at 17. Multi-byte fields are little-endian.
value::Value DumpReply(const std::optional<msgproto::Params>& response) {
  // No response and a board that reports no dump are answered without a warning; the rejections
  // below are logged.
  if (!response || msgproto::ParamInt(*response, "valid") == 0) return InvalidDump();
  const msgproto::Bytes data = BytesOf(*response, "data");
  // This must come before any field is read, since the offsets below are not checked again.
  if (data.size() != kDumpSize) {
    logging::Warningf("Zelto rejected the powerloss dump: incorrect data size");
    return InvalidDump();
  }
  // The CRC covers everything except its own last two bytes: 17 of the 19.
  const std::uint16_t crc = chelper::msgblock_crc16_ccitt(data.data(), kDumpSize - 2);
  if (LittleEndian(data, 0, 2) != kDumpMagic || data[2] != kDumpVersion || LittleEndian(data, 17, 2) != crc) {
    logging::Warningf("Zelto rejected the powerloss dump: invalid data");
    return InvalidDump();
  }
  const std::uint32_t reference = LittleEndian(data, 13, 2), current = LittleEndian(data, 15, 2);
  return value::Map{{"valid", true},
                    {"sequence", LittleEndian(data, 3, 4)},
                    {"mcu_clock", LittleEndian(data, 7, 4)},
                    {"line_number", LittleEndian(data, 11, 2)},
                    {"reference_adc", reference},
                    {"current_adc", current},
                    {"reference_voltage", kVoltsPerCount * reference},
                    {"current_voltage", kVoltsPerCount * current},
                    {"address", kFramAddress},
                    {"region_size", kFramSize}};
}

// Some names change on the way: normal_* becomes reference_*, and current_line becomes
// line_number. ADC counts are converted to volts, flags to booleans.
value::Value StatusReply(const msgproto::Params& response) {
  auto flag = [&](const char* name) { return msgproto::ParamInt(response, name) != 0; };
  auto volts = [&](const char* name) { return kVoltsPerCount * static_cast<double>(msgproto::ParamInt(response, name)); };
  return value::Map{{"reference_valid", flag("normal_valid")},
                    {"detected", flag("detected")},
                    {"dump_valid", flag("dump_valid")},
                    {"fram_ready", flag("fram_ready")},
                    {"write_error", flag("write_error")},
                    {"line_number", msgproto::ParamInt(response, "current_line")},
                    {"reference_voltage", volts("normal_adc")},
                    {"current_voltage", volts("current_adc")}};
}

common::Result<std::shared_ptr<PowerLoss>> PowerLoss::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PowerLoss> pl(new PowerLoss());
  pl->printer_ = config.GetPrinter();
  pl->reactor_ = pl->printer_->GetReactor();
  // GetStatus returns this until the first successful status query, so the voltages are null
  // rather than 0 while nothing has been measured.
  pl->last_event_ = value::Map{{"reference_voltage", value::Value()},
                               {"current_voltage", value::Value()},
                               {"detected", false},
                               {"written", false},
                               {"line_number", 0}};
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*pl->printer_));
  const pins::PinParamsPtr pin = TRY(pins->LookupPin(TRY(config.Get("pin")), false, false));
  pl->fram_ = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(80), bus::I2CDefaultSpeed(400000)}));
  pl->mcu_ = output_common::McuOfChip(*pin);
  // A pin on another kind of chip (a virtual pin) has no detector behind it, and is on
  // no microcontroller that could share the FRAM's.
  if (pl->mcu_ == nullptr || pl->fram_->GetMcu() != pl->mcu_) {
    return common::Fail(pl->printer_->ConfigError("The powerloss pin and FRAM must use the same MCU"));
  }
  pl->pin_ = pin->Pin;
  pl->oid_ = pl->mcu_->CreateOid();
  // The detector refers to the FRAM by its oid, which has a meaning only on the microcontroller
  // that assigned it; hence the check above.
  pl->mcu_->AddConfigCmd(
      common::Sprintf("config_powerloss oid=%d pin=%s fram_oid=%d", pl->oid_, pl->pin_, pl->fram_->GetOID()));
  const auto disable = TRY(config.GetList("DisableOnPowerlossPins", configfile::Default(value::Value(std::vector<std::string>{}))));
  for (const std::string& desc : disable) {
    // Only parsed: these outputs belong to other sections, which book them.
    const pins::PinParamsPtr p = TRY(pins->ParsePin(desc, true, false));
    if (output_common::McuOfChip(*p) != pl->mcu_) {
      return common::Fail(pl->printer_->ConfigError("DisableOnPowerlossPins must use the powerloss MCU"));
    }
    // The value is the pin's level for "off": a plain pin gets 0, an inverted one gets 1.
    pl->mcu_->AddConfigCmd(
        common::Sprintf("powerloss_add_disable_pin oid=%d pin=%s value=%d", pl->oid_, p->Pin, p->Invert != 0 ? 1 : 0));
  }
  output_common::RegisterConfigCallback(*pl->mcu_, pl, &PowerLoss::BuildConfig);
  // The callbacks below hold weak references, so they don't keep the object alive and do nothing
  // once it is gone.
  std::weak_ptr<PowerLoss> weak = pl;
  // The toolhead is looked up only at ready, when the other sections have been loaded. If there is
  // none, toolhead_ stays empty and line numbers are dropped.
  pl->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return value::Value();
    auto obj = self->printer_->LookupObject("toolhead");
    if (obj) {
      auto view = output_pin::AsLookaheadToolhead(*obj);
      if (view) self->toolhead_ = *view;
    }
    return value::Value();
  });
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(pl->printer_->LookupObject("webhooks")));
  if (!wh) return common::Fail(pl->printer_->ConfigError("Internal error: webhooks object has wrong type"));
  pl->registry_ = &wh->GetPrinter();
  auto endpoint = [weak](common::Status (PowerLoss::*handler)(webhooks::WebRequest&)) {
    return [weak, handler](webhooks::WebRequest& req) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(req) : common::Ok();
    };
  };
  RETURN_IF_ERROR(wh->RegisterEndpoint("powerloss/get_dump", endpoint(&PowerLoss::HandleGetDump)));
  RETURN_IF_ERROR(wh->RegisterEndpoint("powerloss/get_status", endpoint(&PowerLoss::HandleGetStatus)));
  return pl;
}

common::Status PowerLoss::BuildConfig() {
  mcu_->RequestMoveQueueSlot();
  const std::uint64_t start = mcu_->GetQuerySlot(oid_);
  // Five seconds after the start clock, cut to the low 32 bits. With a 100 MHz clock and a start
  // of 4,000,000,000, the sum 4,500,000,000 is sent as 205,032,704.
  const auto reference = static_cast<std::uint32_t>(start + mcu_->SecondsToClock(5.));
  mcu_->AddConfigCmd(common::Sprintf(
                         "start_powerloss oid=%d clock=%d sample_ticks=%d sample_count=%d rest_ticks=%d "
                         "reference_clock=%d",
                         oid_, start, mcu_->SecondsToClock(0.0001), kAdcSampleCount, mcu_->SecondsToClock(0.001),
                         reference),
                     true);
  // Both line commands share one command queue; the two queries are looked up by oid instead.
  auto queue = mcu_->AllocCommandQueue();
  set_line_cmd_ = TRY(mcu_->LookupCommand(kSetLineFormat, queue));
  queue_line_cmd_ = TRY(mcu_->LookupCommand(kQueueLineFormat, queue));
  get_dump_cmd_ = TRY(mcu_->LookupQueryCommand(kGetDumpFormat, kDumpFormat, oid_));
  query_status_cmd_ = TRY(mcu_->LookupQueryCommand(kQueryStatusFormat, kStatusFormat, oid_));
  return common::Ok();
}

// The line is not sent here: the lookahead callback delivers the print time that belongs to this
// point in the move queue, and NoteLineTime sends it then.
void PowerLoss::QueueLineNumber(std::int64_t line) {
  if (!toolhead_) return;
  std::weak_ptr<PowerLoss> weak = weak_from_this();
  toolhead_->RegisterLookaheadCallback([weak, line](double print_time) {
    if (auto self = weak.lock()) self->NoteLineTime(line, print_time);
  });
}

void PowerLoss::NoteLineTime(std::int64_t line, double print_time) {
  // Both commands are empty until BuildConfig has run; lines noted before that are dropped.
  if (!set_line_cmd_ || !queue_line_cmd_) return;
  const double now = mcu_->EstimatedPrintTime(reactor_->Monotonic());
  // A moment already past can't be scheduled, so the line is set at once. This path leaves
  // last_line_clock_ unchanged.
  if (print_time <= now) {
    set_line_cmd_->Send({oid_, line});
    return;
  }
  // Gives the command time to reach the board. With now = 10.0 and a minimum of 0.1, a print time
  // of 10.02 moves to 10.1, while 12.0 stays.
  print_time = std::max(print_time, now + mcu_->MinScheduleTime());
  const std::uint64_t clock = mcu_->PrintTimeToClock(print_time);
  queue_line_cmd_->Send({oid_, clock, line}, last_line_clock_, clock);
  last_line_clock_ = clock;
}

value::Value PowerLoss::GetStatus(double /*eventtime*/) { return last_event_; }

// Failures are not reported as errors here: an unconfigured detector, a failed query or a failed
// hand-over all give the reply of an invalid dump.
common::Status PowerLoss::HandleGetDump(webhooks::WebRequest& req) {
  // Queries wait on the reactor; the API thread waits for the reply.
  std::weak_ptr<PowerLoss> weak = weak_from_this();
  auto reply = webhooks::CallOnReactor(*registry_, req.GetClientConnection(), [weak]() -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self || !self->get_dump_cmd_) return DumpReply(std::nullopt);
    auto response = self->get_dump_cmd_->Send({self->oid_});
    return DumpReply(response ? std::optional<msgproto::Params>(*response) : std::nullopt);
  });
  return req.Send(reply ? *reply : InvalidDump());
}

// Unlike the dump request, a failure here is returned to the caller as an error, and last_event_
// then keeps the previous answer.
common::Status PowerLoss::HandleGetStatus(webhooks::WebRequest& req) {
  std::weak_ptr<PowerLoss> weak = weak_from_this();
  value::Value reply = TRY(webhooks::CallOnReactor(
      *registry_, req.GetClientConnection(), [weak]() -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self || !self->query_status_cmd_) {
          return common::Fail(errors::NewMCUError("powerloss detector is not configured"));
        }
        const msgproto::Params response = TRY(self->query_status_cmd_->Send({self->oid_}));
        value::Value status = StatusReply(response);
        // The printer's status shows what the detector last said.
        self->last_event_ = value::Map{{"reference_voltage", *status.Find("reference_voltage")},
                                       {"current_voltage", *status.Find("current_voltage")},
                                       {"detected", *status.Find("detected")},
                                       {"written", *status.Find("dump_valid")},
                                       {"line_number", *status.Find("line_number")}};
        return status;
      }));
  return req.Send(std::move(reply));
}

void Register() {
  printer::RegisterModule("powerloss",
                          printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return PowerLoss::New(c);
                                          }),
                                          nullptr});
}

}  // namespace zelto::extras::powerloss
