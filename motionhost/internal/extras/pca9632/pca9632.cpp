#include "motionhost/internal/extras/pca9632/pca9632.h"

#include <algorithm>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::pca9632 {

namespace {
constexpr int kMode1 = 0, kMode2 = 1, kPWM0 = 2, kLedOut = 8;
}  // namespace

common::Result<std::array<int, 4>> ParseColorOrder(const std::string& order) {
  std::string sorted = order;
  std::sort(sorted.begin(), sorted.end());
  if (sorted != "BGRW") return common::Fail(errors::NewConfigError("Invalid color_order '%s'", order));
  std::array<int, 4> map{};
  for (std::size_t i = 0; i < 4; ++i) map[i] = static_cast<int>(std::string("RGBW").find(order[i]));
  return map;
}

common::Result<std::shared_ptr<PCA9632>> PCA9632::New(const configfile::ConfigWrapper& config,
                                                      pca9533::RegWriter write, pca9533::ClockOf clock) {
  std::shared_ptr<PCA9632> p(new PCA9632());
  p->write_ = std::move(write);
  p->clock_ = std::move(clock);
  p->color_map_ = TRY(ParseColorOrder(TRY(config.Get("color_order", configfile::Default("RGBW")))));
  p->helper_ = TRY(pca9533::AttachChip(config, p));
  return p;
}

common::Status PCA9632::RegWrite(int reg, int value, std::uint64_t minclock) {
  auto it = prev_regs_.find(reg);
  if (it != prev_regs_.end() && it->second == value) return common::Ok();
  RETURN_IF_ERROR(write_(reg, value, minclock, pca9533::kBackground));
  prev_regs_[reg] = value;
  return common::Ok();
}

common::Status PCA9632::HandleConnect() {
  RETURN_IF_ERROR(RegWrite(kMode1, 0, 0));
  RETURN_IF_ERROR(RegWrite(kMode2, 0x15, 0));
  return UpdateLeds(helper_->GetLedState(), std::nullopt);
}

common::Status PCA9632::UpdateLeds(const led::ColorList& colors, std::optional<double> print_time) {
  if (colors.empty()) return common::Ok();
  const std::uint64_t minclock = clock_(print_time);
  std::array<int, 4> out{};
  int ledout = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = led::ColorByte(colors.front()[static_cast<std::size_t>(color_map_[i])]);
    RETURN_IF_ERROR(RegWrite(kPWM0 + static_cast<int>(i), out[i], minclock));
    if (out[i] != 0) ledout |= 2 << (2 * i);
  }
  return RegWrite(kLedOut, ledout, minclock);
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto [write, clock] = TRY(pca9533::OpenChip(config));
  auto p = TRY(PCA9632::New(config, std::move(write), std::move(clock)));
  return configfile::ObjectPtr(p);
}

void Register() { printer::RegisterModule("pca9632", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::extras::pca9632
