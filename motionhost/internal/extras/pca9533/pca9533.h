// I2C LED chips that show one RGBW LED: the PCA9533 (four outputs choosing between two
// shared PWM rates, on and off) and, in package pca9632, the PCA9632 (a PWM register per
// output). The LED helper keeps the colour and runs SET_LED; these modules turn its
// colour into register writes.
//
// Everything runs on the reactor, updates under the LED helper's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/led/led.h"

namespace zelto::extras::pca9533 {

// Later than any real clock: the board sends these when nothing is more urgent.
inline constexpr std::uint64_t kBackground = 0x7FFFFFFF00000000ULL;

// One two-byte register write: register, value, earliest clock, requested clock.
using RegWriter = std::function<common::Status(int reg, int value, std::uint64_t minclock, std::uint64_t reqclock)>;
// The print time as the chip's board clock (0 for none).
using ClockOf = std::function<std::uint64_t(std::optional<double> print_time)>;

// The section's I2C device (address 98 unless set) as a register writer and clock.
common::Result<std::pair<RegWriter, ClockOf>> OpenChip(const configfile::ConfigWrapper& config);

// The chip's LED helper (one LED, updates through `chip->UpdateLeds`) and its set-up on
// "zelto:connect" (`chip->HandleConnect`).
template <typename Chip>
common::Result<std::shared_ptr<led::LEDHelper>> AttachChip(const configfile::ConfigWrapper& config,
                                                           const std::shared_ptr<Chip>& chip) {
  std::weak_ptr<Chip> weak = chip;
  auto helper = TRY(led::LEDHelper::New(
      config,
      [weak](const led::ColorList& c, std::optional<double> t) -> common::Status {
        auto self = weak.lock();
        return self ? self->UpdateLeds(c, t) : common::Ok();
      },
      1));
  config.GetPrinter()->RegisterEventHandler("zelto:connect",
                                            [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                              if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
                                              return common::Result<value::Value>(std::in_place);
                                            });
  return helper;
}

// Register 5: two bits per output (white, blue, green, red from the top); a component
// below 0.25 is off, below 0.5 the rate of PWM0, below 0.75 that of PWM1, else on.
int PCA9533Leds(const led::Color& color);

class PCA9533 final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PCA9533>> New(const configfile::ConfigWrapper& config, RegWriter write,
                                                      ClockOf clock);
  value::Value GetStatus(double eventtime) override { return helper_->GetStatus(eventtime); }
  led::LEDHelper& Helper() { return *helper_; }
  common::Status HandleConnect();
  common::Status UpdateLeds(const led::ColorList& colors, std::optional<double> print_time);

 private:
  PCA9533() = default;
  RegWriter write_;
  ClockOf clock_;
  std::shared_ptr<led::LEDHelper> helper_;
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
void Register();

}  // namespace zelto::extras::pca9533
