// NeoPixel chains, the section "neopixel NAME": single-wire RGB(W) LEDs whose bit timing
// the board generates from its own copy of the chain data. The host keeps what the
// board should hold and what it last sent, sends only the changed runs and then asks the
// board to transmit the chain.
//
// Everything runs on the reactor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/led/led.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::extras::neopixel {

inline constexpr int kMaxDataBytes = 500;

struct ColorMapEntry {
  int data_index, led_index, color_index;
};
// One entry per data byte: every order a permutation of RGB or RGBW; "Invalid
// color_order '%s'" otherwise.
common::Result<std::vector<ColorMapEntry>> BuildColorIndexes(const std::vector<std::string>& orders);

class PrinterNeoPixel final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PrinterNeoPixel>> New(const configfile::ConfigWrapper& config);
  value::Value GetStatus(double eventtime) override { return helper_->GetStatus(eventtime); }
  common::Status UpdateLeds(const led::ColorList& state, std::optional<double> print_time);
  const std::vector<std::uint8_t>& ColorData() const { return color_data_; }

 private:
  PrinterNeoPixel() = default;
  common::Status BuildConfig();
  void SendData(std::optional<double> print_time);

  configfile::Printer* printer_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::string pin_;
  std::shared_ptr<serialhdl::CommandWrapper> update_cmd_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> send_cmd_;
  std::vector<ColorMapEntry> color_map_;
  std::shared_ptr<led::LEDHelper> helper_;
  std::vector<std::uint8_t> color_data_, old_color_data_;
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
void Register();

}  // namespace zelto::extras::neopixel
