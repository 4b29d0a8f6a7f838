#include "motionhost/internal/extras/pca9533/pca9533.h"

#include <cmath>

#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::pca9533 {

namespace {
constexpr int kPWM0 = 2, kPWM1 = 4, kLS0 = 5;
}  // namespace

common::Result<std::pair<RegWriter, ClockOf>> OpenChip(const configfile::ConfigWrapper& config) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(98)}));
  RegWriter write = [i2c](int reg, int value, std::uint64_t minclock, std::uint64_t reqclock) {
    return i2c->I2CWrite({static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value)}, minclock, reqclock, true);
  };
  ClockOf clock = [i2c](std::optional<double> t) -> std::uint64_t {
    return t && i2c->GetMcu() != nullptr ? i2c->GetMcu()->PrintTimeToClock(*t) : 0;
  };
  return std::make_pair(std::move(write), std::move(clock));
}

int PCA9533Leds(const led::Color& color) {
  static const int kCodes[] = {0, 2, 3, 1, 1};
  int out = 0;
  for (int i = 3; i >= 0; --i) {
    const int k = std::clamp(static_cast<int>(std::trunc(4 * color[static_cast<std::size_t>(i)])), 0, 4);
    out = out * 4 + kCodes[k];
  }
  return out;
}

common::Result<std::shared_ptr<PCA9533>> PCA9533::New(const configfile::ConfigWrapper& config, RegWriter write,
                                                      ClockOf clock) {
  std::shared_ptr<PCA9533> p(new PCA9533());
  p->write_ = std::move(write);
  p->clock_ = std::move(clock);
  p->helper_ = TRY(AttachChip(config, p));
  return p;
}

common::Status PCA9533::HandleConnect() {
  RETURN_IF_ERROR(write_(kPWM0, 85, 0, 0));
  RETURN_IF_ERROR(write_(kPWM1, 170, 0, 0));
  return UpdateLeds(helper_->GetLedState(), std::nullopt);
}

common::Status PCA9533::UpdateLeds(const led::ColorList& colors, std::optional<double> print_time) {
  if (colors.empty()) return common::Ok();
  return write_(kLS0, PCA9533Leds(colors.front()), clock_(print_time), kBackground);
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto [write, clock] = TRY(OpenChip(config));
  auto p = TRY(PCA9533::New(config, std::move(write), std::move(clock)));
  return configfile::ObjectPtr(p);
}

void Register() { printer::RegisterModule("pca9533", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::extras::pca9533
