/*
 * Drives one I2C device through its microcontroller, over a hardware bus or over two
 * software-driven pins. NewMCUI2CFromConfig reads the options, records the first configuration
 * command and hooks BuildConfig and HandleConnect. BuildConfig later finishes the bus command and
 * picks the message set the firmware offers: separate read and write commands, or one i2c_transfer
 * for both. Writes made before that are kept in to_write_ and replayed by HandleConnect.
 * Afterwards a write goes out through I2CTransfer, through a plain acknowledged write or, for a
 * write-only device, without waiting, its errors arriving later in AsyncWriteStatus.
 */
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/bus/internal.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::extras::bus {

namespace {
constexpr const char* kI2CSwBusTickFormat = "i2c_set_sw_bus oid=%c scl_pin=%u sda_pin=%u pulse_ticks=%u address=%u";
constexpr const char* kI2CReadFormat = "i2c_read oid=%c reg=%*s read_len=%u";
constexpr const char* kI2CReadResponse = "i2c_read_response oid=%c response=%*s";
constexpr const char* kI2CWriteFormat = "i2c_write oid=%c data=%*s";
constexpr const char* kI2CTransferFormat = "i2c_transfer oid=%c write=%*s read_len=%u";
constexpr const char* kI2CErrorMessage = "MCU '%s' I2C request to addr %d reports error %s";

// A reply without the field yields an empty string, which the callers treat as different from
// "SUCCESS".
std::string BusStatus(const Params& params) {
  auto it = params.find("i2c_bus_status");
  return it == params.end() ? std::string() : ToString(it->second);
}
}  // namespace

// Only the fallback for i2c_address: a value in the configuration section still takes precedence.
I2CConfigOption I2CDefaultAddr(int addr) {
  return [addr](I2CConfig& c) { c.defaultAddr = addr; };
}
I2CConfigOption I2CDefaultSpeed(int hz) {
  return [hz](I2CConfig& c) { c.defaultSpeed = hz; };
}
// Makes I2CWrite send without waiting and makes I2CRead and I2CTransfer fail, since nothing then
// waits for an answer.
I2CConfigOption I2CAsyncWriteOnly() {
  return [](I2CConfig& c) { c.asyncWriteOnly = true; };
}

common::Result<std::shared_ptr<MCUI2C>> NewMCUI2CFromConfig(const configfile::ConfigWrapper& config,
                                                            const std::vector<I2CConfigOption>& options) {
  // The options are applied first because the reads below use the resulting defaults.
  I2CConfig cfg;
  for (const auto& opt : options) opt(cfg);
  configfile::Printer& printer = *config.GetPrinter();
  const std::string mcu_name = TRY(config.Get("i2c_mcu", configfile::Default("mcu")));
  configfile::ObjectPtr mcu_obj = TRY(LookupPrinterMCU(printer, mcu_name));
  Backend backend = TRY(BackendFromObject(mcu_obj));
  const int speed = TRY(config.GetInt("i2c_speed", configfile::Default(cfg.defaultSpeed), configfile::Min(100000)));
  // Addresses have 7 bits, hence the range 0 to 127. A driver that gave no default address gets a
  // read without a fallback.
  const int address = cfg.defaultAddr ? TRY(config.GetInt("i2c_address", configfile::Default(*cfg.defaultAddr),
                                                          configfile::Min(0), configfile::Max(127)))
                                      : TRY(config.GetInt("i2c_address", configfile::Min(0), configfile::Max(127)));
  pins::PrinterPins* pin_registry = TRY(LookupPinsForConfig(printer));
  std::vector<std::string> sw_pins;
  std::string bus;
  // The clock pin alone decides for a software bus; the data pin is then read in the loop as well.
  if (config.GetFileConfig().HasOption(config.GetName(), "i2c_software_scl_pin")) {
    auto* chip = dynamic_cast<pins::Chip*>(mcu_obj.get());
    for (const char* option : {"i2c_software_scl_pin", "i2c_software_sda_pin"}) {
      const std::string desc = TRY(config.Get(option));
      // Devices on one software bus share its pins.
      pins::PinParamsPtr p = TRY(pin_registry->LookupPin(desc, false, false, value::Value(option)));
      // A null chip means the microcontroller object is not a pin chip, so no pin could be shown
      // to belong to it.
      if (chip == nullptr || p->Chip != chip) {
        return common::Fail(pins::NewPinError("%s: i2c pins must be on same mcu", config.GetName()));
      }
      sw_pins.push_back(p->Pin);
    }
  } else {
    bus = TRY(GetStringOptional(config, "i2c_bus")).value_or("");
  }

  std::shared_ptr<MCUI2C> d(new MCUI2C());
  d->mcu_ = backend.mcu;
  d->backend_ = std::move(backend.backend);
  McuBackend& b = *d->backend_;
  d->printer_ = b.GetPrinter();
  d->mcu_name_ = b.GetName();
  d->bus_ = bus;
  d->address_ = address;
  d->speed_ = speed;
  d->sw_pins_ = sw_pins;
  d->async_write_only_ = cfg.asyncWriteOnly;
  // The object id goes into each command text below, so it has to be allocated before they are
  // formatted.
  d->oid_ = b.CreateOid();
  b.AddConfigCmd(common::Sprintf("config_i2c oid=%d", d->oid_));
  // The loop above adds both pins or returns an error, so the list holds either two pins or none.
  if (sw_pins.size() == 2) {
    d->config_fmt_ = common::Sprintf("i2c_set_software_bus oid=%d scl_pin=%s sda_pin=%s rate=%d address=%d", d->oid_,
                                     sw_pins[0], sw_pins[1], speed, address);
    // The doubled percent sign survives this formatting as "%d", left for BuildBusCommand to fill
    // with ticks. With oid 3, pins PB6 and PB7 and address 60 the text is "i2c_set_sw_bus oid=3
    // scl_pin=PB6 sda_pin=PB7 pulse_ticks=%d address=60".
    d->config_fmt_tick_ = common::Sprintf("i2c_set_sw_bus oid=%d scl_pin=%s sda_pin=%s pulse_ticks=%%d address=%d",
                                          d->oid_, sw_pins[0], sw_pins[1], address);
  } else {
    d->needs_bus_ = true;
    // Here "%s" stays in the text for the bus name, which is settled only in BuildConfig.
    d->config_fmt_ = common::Sprintf("i2c_set_bus oid=%d i2c_bus=%%s rate=%d address=%d", d->oid_, speed, address);
  }
  // BuildConfig binds its commands to this queue, so it must be set before that callback runs.
  d->cmd_queue_ = b.AllocCommandQueue();
  // Held by the microcontroller and the registry too: a driver that fails after
  // creating its device leaves callbacks that must still find it.
  b.RegisterConfigCallback([d] { return d->BuildConfig(); });
  if (d->printer_ != nullptr) {
    d->printer_->RegisterEventHandler("zelto:connect",
                                      [d](std::span<const value::Value>) { return stepper::EventResult(d->HandleConnect()); });
  }
  return d;
}

// Completes the bus command and looks up the message formats, which needs the firmware's message
// list. For the tick form at 100000 Hz the pulse is 1 / 100000 * 0.5, or 5 microseconds, converted
// to ticks by BuildBusCommand. An error leaves configured_ false, so writes continue to be stored.
common::Status MCUI2C::BuildConfig() {
  // A software bus waits half a clock period per edge.
  config_fmt_ = TRY(BuildBusCommand(*backend_, {needs_bus_, "i2c_bus", bus_, config_fmt_, config_fmt_tick_,
                                                kI2CSwBusTickFormat, 1. / speed_ * .5, "i2c_set_sw_bus"}));
  backend_->AddConfigCmd(config_fmt_);
  // The presence of i2c_read tells the two message sets apart. In this branch i2c_transfer_cmd_
  // stays empty, and the other methods test exactly that to choose their format.
  if (backend_->TryLookupCommand(kI2CReadFormat)) {
    i2c_write_cmd_ = TRY(backend_->LookupCommand(kI2CWriteFormat, cmd_queue_));
    i2c_write_only_ = i2c_write_cmd_;
    i2c_read_cmd_ = TRY(backend_->LookupQueryCommand(kI2CReadFormat, kI2CReadResponse, oid_, cmd_queue_, false));
    // Looked up without the device's queue, for I2CWriteBeforeStop, whose message must not line up
    // behind writes already waiting there.
    if (async_write_only_) i2c_write_default_queue_ = TRY(backend_->LookupCommand(kI2CWriteFormat));
    ReportDeprecatedCode(*backend_, "i2c_transfer");
  } else {
    auto query = TRY(backend_->LookupQueryCommand(kI2CTransferFormat, kI2CResponseFormat, oid_, cmd_queue_, false));
    i2c_write_only_ = TRY(backend_->LookupCommand(kI2CTransferFormat, cmd_queue_));
    // With output to a file nobody answers, so a query would wait in vain; the plain sender takes
    // its place.
    if (backend_->IsFileOutput()) {
      i2c_transfer_cmd_ = Transfer{nullptr, i2c_write_only_};
    } else {
      i2c_transfer_cmd_ = Transfer{std::move(query), nullptr};
    }
    if (async_write_only_) {
      i2c_write_default_queue_ = TRY(backend_->LookupCommand(kI2CTransferFormat));
      // Nothing waits for the reply of an asynchronous write, so its status is collected by this
      // handler. The captured shared pointer keeps the device alive for as long as the handler
      // exists.
      async_resp_ = backend_->RegisterSerialResponse([self = shared_from_this()](const Params& p) { self->AsyncWriteStatus(p); },
                                                     kI2CResponseFormat, oid_);
    }
  }
  // Set last, once the commands exist: from here I2CWrite sends instead of storing.
  configured_ = true;
  return common::Ok();
}

// Replays the stored writes in their original order and stops at the first error. BuildConfig must
// have succeeded before, otherwise I2CWrite would append to the very list being walked.
common::Status MCUI2C::HandleConnect() {
  for (const Bytes& data : to_write_) RETURN_IF_ERROR(I2CWrite(data, 0, 0, true));
  return common::Ok();
}

// On the link's receive task. A device that stops answering refuses every write, some
// ten a second for a display: the error is logged once until the bus takes a write
// again, and kept for the device's status.
void MCUI2C::AsyncWriteStatus(const Params& params) const {
  const std::string status = BusStatus(params);
  std::string was;
  {
    // The lock covers only the exchange, as AsyncWriteError may read the text from another thread;
    // logging happens after it is released.
    std::lock_guard lock(async_mu_);
    was = std::exchange(async_error_, status == "SUCCESS" ? std::string() : status);
  }
  if (status == "SUCCESS") {
    if (!was.empty()) logging::Infof("MCU '%s' I2C device at addr %d takes writes again", mcu_name_, address_);
    return;
  }
  // Only a change of status is logged. Two equal failures followed by a success give one error
  // line and one line about the recovery.
  if (was != status) logging::Errorf(kI2CErrorMessage, mcu_name_, address_, status);
}

std::string MCUI2C::AsyncWriteError() const {
  std::lock_guard lock(async_mu_);
  return async_error_;
}

// Before the configuration only the data is stored: the clocks and the retry flag are dropped, and
// the replay uses zero clocks with retry on.
common::Status MCUI2C::I2CWrite(const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock, bool retry) {
  if (!configured_) {
    to_write_.push_back(data);
    return common::Ok();
  }
  const Args args{msgproto::Value(oid_), msgproto::Value(data), msgproto::Value(0)};
  if (async_write_only_) {
    i2c_write_only_->Send(args, minclock, reqclock);
    return common::Ok();
  }
  if (i2c_transfer_cmd_) {
    RETURN_IF_ERROR(I2CTransfer(data, 0, minclock, reqclock, retry));
    return common::Ok();
  }
  // Older firmware acknowledges the write only; link failures are logged by the command.
  i2c_write_cmd_->SendWaitAck({msgproto::Value(oid_), msgproto::Value(data)}, minclock, reqclock);
  return common::Ok();
}

// Sends without waiting for a result or reporting one. Before BuildConfig there is no command yet
// and the data is dropped, not stored as in I2CWrite.
void MCUI2C::I2CWriteNoack(const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) {
  if (!i2c_write_only_) return;
  i2c_write_only_->Send({msgproto::Value(oid_), msgproto::Value(data), msgproto::Value(0)}, minclock, reqclock);
}

// Works only for a device with asynchronous writes, as the command exists for no other; elsewhere
// the call does nothing.
void MCUI2C::I2CWriteBeforeStop(const Bytes& data) {
  if (!i2c_write_default_queue_) return;
  if (i2c_transfer_cmd_) {
    // The transfer format has a third field, read_len, which is zero for a write; the write format
    // below has only two.
    i2c_write_default_queue_->Send({msgproto::Value(oid_), msgproto::Value(data), msgproto::Value(0)}, 0, 0);
  } else {
    i2c_write_default_queue_->Send({msgproto::Value(oid_), msgproto::Value(data)}, 0, 0);
  }
}

common::Result<Params> MCUI2C::I2CRead(const Bytes& reg, int read_len, bool retry) {
  if (async_write_only_) return common::Fail(errors::NewMCUError("I2C dev is write only"));
  if (i2c_transfer_cmd_) return I2CTransfer(reg, read_len, 0, 0, retry);
  if (i2c_read_cmd_) {
    return i2c_read_cmd_->Send({msgproto::Value(oid_), msgproto::Value(reg), msgproto::Value(read_len)}, 0, 0, retry);
  }
  return common::Fail(errors::NewMCUError("I2C read is not configured"));
}

// Sends the write bytes and reads read_len bytes in one exchange. A failure of the query is
// returned as an error, but a bad status from the device shuts the printer down and returns an
// empty Params. Callers therefore have to expect a successful result without a response field.
common::Result<Params> MCUI2C::I2CTransfer(const Bytes& write, int read_len, std::uint64_t minclock,
                                           std::uint64_t reqclock, bool retry) {
  if (async_write_only_) return common::Fail(errors::NewMCUError("I2C dev is write only"));
  if (!i2c_transfer_cmd_) return common::Fail(errors::NewMCUError("I2C transfer is not configured"));
  const Args args{msgproto::Value(oid_), msgproto::Value(write), msgproto::Value(read_len)};
  // Set only for file output, where no reply exists and an empty one stands in for it.
  if (i2c_transfer_cmd_->plain) {
    i2c_transfer_cmd_->plain->Send(args, minclock, reqclock);
    return Params{};
  }
  Params reply = TRY(i2c_transfer_cmd_->query->Send(args, minclock, reqclock, retry));
  const std::string status = BusStatus(reply);
  if (status == "SUCCESS") return reply;
  if (printer_ != nullptr) printer_->InvokeShutdown(common::Sprintf(kI2CErrorMessage, mcu_name_, address_, status));
  return Params{};
}

}  // namespace zelto::extras::bus
