/*
 * Creates a digital output and changes its level in step with the messages of the bus device it
 * belongs to. NewOnBackend checks the pin, records its configuration and registers BuildConfig,
 * which later looks up the update command on the shared queue. UpdateDigitalOut uses the null
 * state of that command to tell whether the configuration is done.
 */
#include "motionhost/internal/extras/bus_digital_out/bus_digital_out.h"

#include "common/format.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::bus_digital_out {

namespace {
constexpr const char* kUpdateFormat = "update_digital_out oid=%c value=%c";
}  // namespace

common::Result<std::shared_ptr<MCUBusDigitalOut>> MCUBusDigitalOut::New(mcu::MCU& mcu, const std::string& pin_desc,
                                                                        bus::QueuePtr cmd_queue, int initial_value) {
  return NewOnBackend(bus::Backend{std::make_shared<bus::McuAdapter>(mcu), &mcu}, pin_desc, std::move(cmd_queue),
                      initial_value);
}

common::Result<std::shared_ptr<MCUBusDigitalOut>> MCUBusDigitalOut::NewOnBackend(bus::Backend backend,
                                                                                 const std::string& pin_desc,
                                                                                 bus::QueuePtr cmd_queue,
                                                                                 int initial_value) {
  std::shared_ptr<MCUBusDigitalOut> out(new MCUBusDigitalOut());
  out->mcu_ = backend.mcu;
  out->backend_ = std::move(backend.backend);
  bus::McuBackend& b = *out->backend_;
  configfile::Printer* printer = b.GetPrinter();
  // The pin registry is reached through the printer, so a backend without one cannot resolve the
  // pin.
  if (printer == nullptr) return common::Fail(pins::NewPinError("Internal error: pins object has wrong type"));
  auto obj = TRY(printer->LookupObject("pins"));
  auto* pin_registry = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (pin_registry == nullptr) return common::Fail(pins::NewPinError("Internal error: pins object has wrong type"));
  out->oid_ = b.CreateOid();
  // Looked up without a share tag, so a pin that is already in use is refused.
  pins::PinParamsPtr p = TRY(pin_registry->LookupPin(pin_desc, false, false));
  // The comparison is skipped when the backend has no microcontroller object behind it.
  if (out->mcu_ != nullptr && p->Chip != static_cast<pins::Chip*>(out->mcu_)) {
    return common::Fail(pins::NewPinError("Pin %s must be on mcu %s", pin_desc, b.GetName()));
  }
  // The initial value also serves as default_value, so the pin starts and defaults to the same
  // level.
  b.AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=%d default_value=%d max_duration=%d",
                                 out->oid_, p->Pin, initial_value, initial_value, 0));
  // Held by the microcontroller: the configuration phase must find the output.
  b.RegisterConfigCallback([out] { return out->BuildConfig(); });
  // Must be in place before BuildConfig runs, which binds the update command to it. Passing the
  // device's queue is what ties pin changes to its bus messages.
  out->cmd_queue_ = cmd_queue ? std::move(cmd_queue) : b.AllocCommandQueue();
  return out;
}

// Once this succeeds UpdateDigitalOut sends directly; after an error the command stays null.
common::Status MCUBusDigitalOut::BuildConfig() {
  update_pin_cmd_ = TRY(backend_->LookupCommand(kUpdateFormat, cmd_queue_));
  return common::Ok();
}

void MCUBusDigitalOut::UpdateDigitalOut(int value, std::uint64_t minclock, std::uint64_t reqclock) {
  if (!update_pin_cmd_) {
    // Before the configuration the clocks mean nothing: the change is sent after it.
    backend_->AddConfigCmd(common::Sprintf("update_digital_out oid=%d value=%d", oid_, value), true);
    return;
  }
  update_pin_cmd_->Send({msgproto::Value(oid_), msgproto::Value(value)}, minclock, reqclock);
}

}  // namespace zelto::extras::bus_digital_out
