// DotStar chains, the section "dotstar NAME": APA102-style LEDs on a clock and a data
// line, driven as a software SPI bus; every change sends the whole frame (start frame,
// one brightness-and-colour word per LED, end frame) in pieces of 20 bytes.
//
// Everything runs on the reactor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/led/led.h"

namespace zelto::extras::dotstar {

// 4 × (n + 2) bytes: four zeros, per LED 0xFF then blue, green, red, four 0xFF.
std::vector<std::uint8_t> BuildDotstarData(const led::ColorList& state);

// One SPI transfer at an earliest clock; the print time as that board's clock.
using SpiSend = std::function<void(const std::vector<std::uint8_t>& data, std::uint64_t minclock)>;
using ClockOf = std::function<std::uint64_t(double print_time)>;

class PrinterDotstar final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PrinterDotstar>> New(const configfile::ConfigWrapper& config, SpiSend spi,
                                                             ClockOf clock);
  value::Value GetStatus(double eventtime) override { return helper_->GetStatus(eventtime); }
  led::LEDHelper& Helper() { return *helper_; }
  common::Status UpdateLeds(const led::ColorList& state, std::optional<double> print_time);

 private:
  PrinterDotstar() = default;
  SpiSend spi_;
  ClockOf clock_;
  std::shared_ptr<led::LEDHelper> helper_;
  std::optional<led::ColorList> prev_;
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
void Register();

}  // namespace zelto::extras::dotstar
