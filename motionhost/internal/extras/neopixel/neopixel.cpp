/*
 * Maps LED colours onto the bytes of a chain and keeps the board's copy in step with them. New
 * reads the section, builds the byte map and registers callbacks; BuildConfig, run later by the
 * microcontroller's configuration, looks up the two commands. After that a colour change passes
 * through UpdateLeds into color_data_, and SendData sends what differs from old_color_data_ and
 * asks for a transmit. Both buffers take their length from color_map_ and must stay equally long,
 * since one is compared with the other.
 */
#include "motionhost/internal/extras/neopixel/neopixel.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::neopixel {

namespace {

using configfile::Default;
using configfile::Min;

// Later than any real clock: the board sends these when it has nothing more urgent.
constexpr std::uint64_t kBackground = 0x7FFFFFFF00000000ULL;

}  // namespace

common::Result<std::vector<ColorMapEntry>> BuildColorIndexes(const std::vector<std::string>& orders) {
  std::vector<ColorMapEntry> out;
  static const std::string kRGBW = "RGBW";
  for (std::size_t i = 0; i < orders.size(); ++i) {
    std::string sorted = orders[i];
    std::sort(sorted.begin(), sorted.end());
    // Sorting brings every permutation to one spelling, so two comparisons cover them all: "GRBW"
    // sorts to "BGRW" and passes, while "RGBR" sorts to "BGRR" and fails.
    if (sorted != "BGR" && sorted != "BGRW") {
      return common::Fail(errors::NewConfigError("Invalid color_order '%s'", orders[i]));
    }
    for (char c : orders[i]) {
      // The size before the push is the byte's place in the stream, which keeps counting across
      // LEDs of three and four bytes. A first LED with "GRB" gives {0, 0, 1}, {1, 0, 0}, {2, 0,
      // 2}.
      out.push_back({static_cast<int>(out.size()), static_cast<int>(i), static_cast<int>(kRGBW.find(c))});
    }
  }
  return out;
}

common::Result<std::shared_ptr<PrinterNeoPixel>> PrinterNeoPixel::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterNeoPixel> p(new PrinterNeoPixel());
  p->printer_ = config.GetPrinter();
  pins::PrinterPins* ppins = TRY(output_common::LookupPins(*p->printer_));
  const std::string desc = TRY(config.Get("pin"));
  auto params = TRY(ppins->LookupPin(desc, false, false));
  p->mcu_ = dynamic_cast<mcu::MCU*>(params->Chip);
  if (p->mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip is not an mcu"));
  p->pin_ = params->Pin;
  p->oid_ = p->mcu_->CreateOid();
  // The callbacks hold weak references, so they don't keep the object alive. If a later check here
  // fails, the object goes away and the configuration callback already registered does nothing.
  std::weak_ptr<PrinterNeoPixel> weak = p;
  p->mcu_->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  const int count = TRY(config.GetInt("chain_count", Default(1), Min(1)));
  std::vector<std::string> orders = TRY(config.GetList("color_order", Default(std::vector<std::string>{"GRB"})));
  // A single order serves the whole chain; otherwise there must be exactly one per LED. With
  // chain_count 3, "GRB" is repeated three times, while a list of two is refused.
  if (orders.size() == 1) {
    orders.assign(static_cast<std::size_t>(count), orders.front());
  } else if (orders.size() != static_cast<std::size_t>(count)) {
    return common::Fail(errors::NewConfigError("color_order does not match chain_count"));
  }
  p->color_map_ = TRY(BuildColorIndexes(orders));
  // The limit counts bytes, not LEDs: 166 three-colour LEDs need 498 bytes and fit, 167 need 501
  // and don't.
  if (p->color_map_.size() > static_cast<std::size_t>(kMaxDataBytes)) {
    return common::Fail(errors::NewConfigError("neopixel chain too long"));
  }
  p->helper_ = TRY(led::LEDHelper::New(
      config,
      [weak](const led::ColorList& state, std::optional<double> t) -> common::Status {
        auto self = weak.lock();
        return self ? self->UpdateLeds(state, t) : common::Ok();
      },
      count));
  p->color_data_.assign(p->color_map_.size(), 0);
  for (const auto& e : p->color_map_) {
    p->color_data_[static_cast<std::size_t>(e.data_index)] =
        led::ColorByte(p->helper_->GetLedState()[static_cast<std::size_t>(e.led_index)][static_cast<std::size_t>(e.color_index)]);
  }
  p->old_color_data_ = p->color_data_;
  // Flipping a bit makes each old byte differ from its new one, so the first SendData treats the
  // whole chain as changed, even when all the colours start at 0.
  for (auto& b : p->old_color_data_) b ^= 1;
  p->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->SendData(std::nullopt);
    return common::Result<value::Value>(std::in_place);
  });
  return p;
}

common::Status PrinterNeoPixel::BuildConfig() {
  std::uint64_t bit_max = 4, reset_min = 50;
  // A simulated board gets no configuration command. For a real one the times of 4 and 50
  // microseconds become ticks of its own clock, about 64 and 800 at 16 MHz.
  if (!mcu_->IsSimulated()) {
    bit_max = mcu_->SecondsToClock(0.000004);
    reset_min = mcu_->SecondsToClock(0.000050);
    mcu_->AddConfigCmd(common::Sprintf("config_neopixel oid=%d pin=%s data_size=%d bit_max_ticks=%d reset_min_ticks=%d",
                                       oid_, pin_, static_cast<int>(color_data_.size()), static_cast<int>(bit_max),
                                       static_cast<int>(reset_min)));
  }
  auto cq = mcu_->AllocCommandQueue();
  auto update = mcu_->LookupCommand("neopixel_update oid=%c pos=%hu data=%*s", cq);
  // A failed look-up is logged but doesn't fail the configuration. The command pointer stays null,
  // and SendData tests for that before using it.
  if (!update) {
    logging::Exceptionf("%s", update.error().Message());
    return common::Ok();
  }
  update_cmd_ = *update;
  auto send = mcu_->LookupQueryCommand("neopixel_send oid=%c", "neopixel_result oid=%c success=%c", oid_, cq);
  if (!send) {
    logging::Exceptionf("%s", send.error().Message());
    return common::Ok();
  }
  send_cmd_ = *send;
  return common::Ok();
}

// Recomputes every byte from the full state; finding out which ones changed is left to SendData.
common::Status PrinterNeoPixel::UpdateLeds(const led::ColorList& state, std::optional<double> print_time) {
  for (const auto& e : color_map_) {
    color_data_[static_cast<std::size_t>(e.data_index)] =
        led::ColorByte(state[static_cast<std::size_t>(e.led_index)][static_cast<std::size_t>(e.color_index)]);
  }
  SendData(print_time);
  return common::Ok();
}

void PrinterNeoPixel::SendData(std::optional<double> print_time) {
  if (color_data_ == old_color_data_) return;
  if (update_cmd_) {
    for (const auto& run : led::FindDiffs(color_data_, old_color_data_, 5)) {
      // The end of a run is clipped to the buffer, so the copied slice can't reach past the last
      // byte.
      const auto end = std::min<std::size_t>(static_cast<std::size_t>(run.pos + run.count), color_data_.size());
      msgproto::Bytes bytes(color_data_.begin() + run.pos, color_data_.begin() + static_cast<std::ptrdiff_t>(end));
      update_cmd_->Send({msgproto::Value(oid_), msgproto::Value(run.pos), msgproto::Value(bytes)}, 0, kBackground);
    }
  }
  // Stored before the transmit is tried and whatever its outcome, so a later call with the same
  // colours returns at the top and starts no new transmit.
  old_color_data_ = color_data_;
  const std::uint64_t minclock = print_time ? mcu_->PrintTimeToClock(*print_time) : 0;
  // Output to a file has no board to answer; a calculator's simulated board answers
  // every query with zeros, which would read as eight failed transmits.
  if (mcu_->IsFileOutput() || mcu_->IsSimulated() || !send_cmd_) return;
  // Only an answer with success 0 leads to another try, up to eight in all. A query error ends the
  // loop at once, and neither outcome reaches the caller: UpdateLeds still returns Ok.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto res = send_cmd_->Send({msgproto::Value(oid_)}, minclock, kBackground, true);
    if (!res) {
      logging::Exceptionf("%s", res.error().Message());
      return;
    }
    if (msgproto::ParamInt(*res, "success") != 0) return;
  }
  logging::Infof("Neopixel update did not succeed");
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto p = TRY(PrinterNeoPixel::New(config));
  return configfile::ObjectPtr(p);
}

void Register() { printer::RegisterModule("neopixel", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::extras::neopixel
