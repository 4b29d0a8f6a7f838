// A plain digital output of a microcontroller that belongs to a bus device (the enable,
// reset and data/command pins of a display): it shares the device's command queue, so
// a pin change and the bus messages around it reach the microcontroller in the order
// they were issued. Before the configuration a change becomes an init command.
//
// Reactor only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::bus_digital_out {

class MCUBusDigitalOut final : public std::enable_shared_from_this<MCUBusDigitalOut> {
 public:
  // The pin must be on `mcu`; without a queue the output gets one of its own.
  static common::Result<std::shared_ptr<MCUBusDigitalOut>> New(mcu::MCU& mcu, const std::string& pin_desc,
                                                               bus::QueuePtr cmd_queue, int initial_value);
  // Through any backend; `mcu` (may be null) is the microcontroller the pin is checked
  // against.
  static common::Result<std::shared_ptr<MCUBusDigitalOut>> NewOnBackend(bus::Backend backend,
                                                                        const std::string& pin_desc,
                                                                        bus::QueuePtr cmd_queue, int initial_value);

  int GetOID() const { return oid_; }
  mcu::MCU* GetMcu() const { return mcu_; }
  const bus::QueuePtr& GetCommandQueue() const { return cmd_queue_; }
  void UpdateDigitalOut(int value, std::uint64_t minclock = 0, std::uint64_t reqclock = 0);
  common::Status BuildConfig();

 private:
  MCUBusDigitalOut() = default;

  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<bus::McuBackend> backend_;
  int oid_ = 0;
  bus::QueuePtr cmd_queue_;
  std::shared_ptr<bus::CommandSender> update_pin_cmd_;
};

}  // namespace zelto::extras::bus_digital_out
