// The "samd_sercom NAME" sections: which pins a SAMD serial communication unit
// (SERCOM) uses for transmit, clock and, optionally, receive. The section only records
// configuration commands on the microcontroller of the transmit pin, in the order
// transmit, clock, receive; it has no commands, no status and nothing to do at run
// time.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::samd_sercom {

class SamdSERCOM final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<SamdSERCOM>> New(const configfile::ConfigWrapper& config);

  const std::string& Sercom() const { return sercom_; }
  mcu::MCU* Mcu() const { return mcu_; }

 private:
  SamdSERCOM() = default;

  printer::Printer* printer_ = nullptr;
  std::string sercom_;
  std::string tx_pin_, rx_pin_, clk_pin_;
  mcu::MCU* mcu_ = nullptr;
};

// Registers the module "samd_sercom" (named sections only).
void Register();

}  // namespace zelto::extras::samd_sercom
