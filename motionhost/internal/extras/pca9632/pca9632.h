// The PCA9632 I2C LED chip: a PWM register per output, each output showing the colour
// `color_order` gives it. Registers are cached so that an unchanged value is not sent
// again; the cache records a value only once its write succeeded, so a colour whose
// write failed goes out again with the next update.
//
// Everything runs on the reactor, updates under the LED helper's lock.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/pca9533/pca9533.h"

namespace zelto::extras::pca9632 {

// The index in "RGBW" shown by each output; "Invalid color_order '%s'" unless the text
// has each of R, G, B, W once.
common::Result<std::array<int, 4>> ParseColorOrder(const std::string& order);

class PCA9632 final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PCA9632>> New(const configfile::ConfigWrapper& config,
                                                      pca9533::RegWriter write, pca9533::ClockOf clock);
  value::Value GetStatus(double eventtime) override { return helper_->GetStatus(eventtime); }
  led::LEDHelper& Helper() { return *helper_; }
  common::Status HandleConnect();
  common::Status UpdateLeds(const led::ColorList& colors, std::optional<double> print_time);

 private:
  PCA9632() = default;
  common::Status RegWrite(int reg, int value, std::uint64_t minclock);

  pca9533::RegWriter write_;
  pca9533::ClockOf clock_;
  std::array<int, 4> color_map_{0, 1, 2, 3};
  std::map<int, int> prev_regs_;
  std::shared_ptr<led::LEDHelper> helper_;
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
void Register();

}  // namespace zelto::extras::pca9632
