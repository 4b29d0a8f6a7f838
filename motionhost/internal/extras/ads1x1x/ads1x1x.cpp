/*
 * Turns a config section into a pin chip whose analog inputs are sampled over I2C by reactor
 * timers. NewWithI2C reads the options and registers the chip, SetupPin then builds the config
 * word for a requested input, and SetupADCSample makes the chip pick one data rate for its pins.
 * Timers start at the connect event, and from then on ProcessSample converts, scales, range-checks
 * and delivers. The gain is baked into the config word, so it must be set before the first
 * SetupPin.
 */
#include "motionhost/internal/extras/ads1x1x/ads1x1x.h"

#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::ads1x1x {
namespace {

using Table = std::vector<std::pair<std::string, int>>;

// The numbers are the last two digits of the model, and Is12Bit relies on the split: ADS1015 gives
// 5, below 10, while ADS1113 gives 13.
const Table kChips = {{"ADS1013", 3}, {"ADS1014", 4}, {"ADS1015", 5}, {"ADS1113", 13}, {"ADS1114", 14}, {"ADS1115", 15}};
const Table kAddressPins = {{"GND", 72}, {"VCC", 73}, {"SDA", 74}, {"SCL", 75}};
const Table kPga = {{"6.144V", 0x000}, {"4.096V", 0x200}, {"2.048V", 0x400},
                    {"1.024V", 0x600}, {"0.512V", 0x800}, {"0.256V", 0xA00}};
// Has to hold each code that kPga can yield, since FullScale matches on the code and falls back to
// 4.096 for one it does not find.
const std::pair<int, double> kFullScale[] = {{0x000, 6.144}, {0x200, 4.096}, {0x400, 2.048},
                                             {0x600, 1.024}, {0x800, 0.512}, {0xA00, 0.256}};
const Table kInputs = {{"DIFF01", 0x0000}, {"DIFF03", 0x1000}, {"DIFF13", 0x2000}, {"DIFF23", 0x3000},
                       {"AIN0", 0x4000},   {"AIN1", 0x5000},   {"AIN2", 0x6000},   {"AIN3", 0x7000}};

struct RateBits {
  double rate;
  int bits;
};
// Both rate tables must stay in ascending order: UpdateSampleRate takes the first entry that is
// fast enough and uses the last one as the maximum.
const RateBits kADS101xRates[] = {{128, 0x00}, {250, 0x20}, {490, 0x40}, {920, 0x60},
                                  {1600, 0x80}, {2400, 0xA0}, {3300, 0xC0}};
const RateBits kADS111xRates[] = {{8, 0x00},   {16, 0x20},  {32, 0x40},  {64, 0x60},
                                  {128, 0x80}, {250, 0xA0}, {475, 0xC0}, {860, 0xE0}};

// Single-shot conversion start, single-shot mode, comparator off.
constexpr int kConfigBase = 0x8000 | 0x0100 | 0x0003;
constexpr int kRegConversion = 0;
constexpr int kRegConfig = 1;

const int* Find(const Table& table, const std::string& key) {
  for (const auto& [k, v] : table) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Maps the option's text to its number through the table. The match is exact, so case counts, and
// text without an entry becomes a config error that names the section.
common::Result<int> ChoiceInt(const configfile::ConfigWrapper& config, const std::string& option, const Table& table,
                              std::optional<std::string> def) {
  const std::string text =
      def ? TRY(config.Get(option, configfile::Default(*def))) : TRY(config.Get(option));
  const int* v = Find(table, text);
  if (v == nullptr) {
    return common::Fail(config.GetPrinter()->ConfigError("Choice '%s' for option '%s' in section '%s' is not a valid choice",
                                                         text, option, config.GetName()));
  }
  return *v;
}

// The shortest text that reads back as `v`, with ".0" when it looks like an integer.
std::string ShortestFloat(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

common::Result<std::shared_ptr<ADS1X1XChip>> ADS1X1XChip::New(const configfile::ConfigWrapper& config) {
  return NewWithI2C(config, [&config](int addr) { return aht10::I2CFromConfig(config, addr); });
}

common::Result<std::shared_ptr<ADS1X1XChip>> ADS1X1XChip::NewWithI2C(
    const configfile::ConfigWrapper& config,
    std::function<common::Result<std::shared_ptr<aht10::I2CDevice>>(int)> make_i2c) {
  configfile::Printer* printer = config.GetPrinter();
  std::istringstream words(config.GetName());
  std::string name, word;
  while (words >> word) name = word;
  std::shared_ptr<ADS1X1XChip> chip(new ADS1X1XChip(printer, name));
  chip->chipType_ = TRY(ChoiceInt(config, "chip", kChips, std::nullopt));
  const int addr = TRY(ChoiceInt(config, "address_pin", kAddressPins, "GND"));
  chip->i2c_ = TRY(make_i2c(addr));
  auto* pins = dynamic_cast<pins::PrinterPins*>(TRY(printer->LookupObject("pins")).get());
  if (pins == nullptr) return common::Fail(printer->ConfigError("Internal error: pins object has wrong type"));
  RETURN_IF_ERROR(pins->RegisterChip(chip->name_, chip.get()));
  chip->pga_ = TRY(ChoiceInt(config, "pga", kPga, "4.096V"));
  chip->adcVoltage_ = TRY(config.GetFloat("adc_voltage", configfile::Default(3.3), configfile::Above(0.)));
  chip->mutex_ = printer->GetReactor()->NewMutex();
  // The handler holds a weak pointer, so it does not keep the chip alive and does nothing once the
  // chip is gone.
  std::weak_ptr<ADS1X1XChip> weak = chip;
  printer->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                  if (auto self = weak.lock()) self->HandleConnect();
                                  return common::Ok();
                                }));
  return chip;
}

common::Result<pins::PinObjectPtr> ADS1X1XChip::SetupPin(const std::string& pin_type, const pins::PinParams& params) {
  if (pin_type != "adc") {
    return common::Fail(pins::NewPinError("Wrong pin or incompatible type: %s with type %s! ", params.Pin, pin_type));
  }
  const int* input = Find(kInputs, params.Pin);
  if (input == nullptr) return common::Fail(pins::NewPinError("ADS1x1x pin %s is not valid", params.Pin));
  if (pins_.contains(params.Pin)) {
    return common::Fail(pins::NewPinError("pin %s for chip %s is used multiple times", params.Pin, name_));
  }
  // Base 0x8103, AIN0 0x4000 and gain 0x200 combine to 0xC303. The rate bits stay zero until
  // SetRateBits fills them in.
  auto pin = std::make_shared<ADS1X1XPin>(this, kConfigBase | *input | pga_);
  pins_[params.Pin] = pin;
  return pins::PinObjectPtr(pin);
}

double ADS1X1XChip::FullScale() const {
  for (auto [bits, volts] : kFullScale) {
    if (bits == pga_) return volts;
  }
  return 4.096;
}

// The pins take turns on one converter, so the rate must fit one conversion per pin into the
// shortest report time, which is capped at 1 s. Four pins with a shortest time of 0.1 s need 40 a
// second, which selects 64 and a delay of 1/64 s.
void ADS1X1XChip::UpdateSampleRate() {
  if (pins_.empty()) return;
  double period = 1.0;
  for (const auto& [n, p] : pins_) period = std::min(period, p->ReportTime());
  const double needed = double(pins_.size()) / period;
  const std::span<const RateBits> rates = Is12Bit() ? std::span<const RateBits>(kADS101xRates)
                                                    : std::span<const RateBits>(kADS111xRates);
  const RateBits* chosen = nullptr;
  for (const RateBits& r : rates) {
    if (r.rate >= needed) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) {
    logging::Warningf("ADS1X1X: requested sample rate %s is higher than supported by %s.", ShortestFloat(needed),
                      name_);
    chosen = &rates.back();
  }
  for (auto& [n, p] : pins_) p->SetRateBits(chosen->bits);
  delay_ = 1. / chosen->rate;
}

void ADS1X1XChip::HandleConnect() {
  if (auto st = i2c_->I2CWrite({0x06, 0x00, 0x00}, true); !st) {
    logging::Errorf("ADS1X1X: error while resetting device");
  }
  for (auto& [n, p] : pins_) p->Start(printer_->GetReactor());
}

common::Status ADS1X1XChip::WriteRegister(int reg, int value) {
  return i2c_->I2CWrite({std::uint8_t(reg), std::uint8_t((value >> 8) & 0xFF), std::uint8_t(value & 0xFF)}, true);
}

common::Result<int> ADS1X1XChip::ReadRegister(int reg) {
  const bus::Params reply = TRY(i2c_->I2CRead({std::uint8_t(reg)}, 2, true));
  const bus::Bytes bytes = aht10::ResponseBytes(reply);
  // Checked before indexing, because a failed transfer can leave fewer than two bytes.
  if (bytes.size() < 2) return common::Fail(common::Error("Internal error: ADS1X1X response is too short"));
  return (int(bytes[0]) << 8) | int(bytes[1]);
}

mcu::MCU* ADS1X1XPin::GetMcu() const { return chip_->GetMcu(); }

void ADS1X1XPin::SetupADCSample(double reportTime, double, int, int, double minval, double maxval,
                                int rangeCheckCount) {
  reportTime_ = reportTime;
  minval_ = minval;
  maxval_ = maxval;
  rangeCheckCount_ = rangeCheckCount;
  chip_->UpdateSampleRate();
}

void ADS1X1XPin::Start(reactor::Reactor* reactor) {
  // A further call wakes the existing timer instead of adding a second one, which would double the
  // sampling.
  if (!timer_) {
    timer_ = reactor->RegisterTimer([this](double eventtime) { return ProcessSample(eventtime); }, reactor::kNow);
  } else {
    reactor->UpdateTimer(timer_, reactor::kNow);
  }
}

std::optional<int> ADS1X1XPin::Sample() {
  reactor::Reactor* reactor = chip_->GetPrinter()->GetReactor();
  reactor::Mutex& mu = chip_->ConversionMutex();
  mu.Lock();
  // Releases the mutex on each return path below; a return that kept it would block the next
  // conversion on this chip.
  struct Unlock {
    reactor::Mutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{mu};
  auto fail = [](const common::Error& e) {
    logging::Errorf("ADS1X1X: error while sampling: %s", e.Message());
    return std::optional<int>();
  };
  if (auto st = chip_->WriteRegister(kRegConfig, pcfg_); !st) return fail(st.error());
  const double delay = chip_->Delay();
  // Sleeps for one conversion period, then polls about every millisecond until the top config bit
  // reads 1 or another period has passed. At 8 conversions a second that is 125 ms of sleep and up
  // to about 125 ms of polling.
  const double t = reactor->Pause(reactor->Monotonic() + delay);
  for (;;) {
    auto cfg = chip_->ReadRegister(kRegConfig);
    if (!cfg) return fail(cfg.error());
    if (*cfg & 0x8000) {
      auto value = chip_->ReadRegister(kRegConversion);
      if (!value) return fail(value.error());
      return *value;
    }
    const double now = reactor->Pause(reactor->Monotonic() + 0.001);
    if (now > t + delay) {
      logging::Warningf("ADS1X1X: timeout during sampling");
      return std::nullopt;
    }
  }
}

void ADS1X1XPin::CountInvalid() {
  // With a limit of 2, the third bad sample in a row shuts the printer down; an in-range sample in
  // between resets the count.
  if (++invalidCount_ > rangeCheckCount_) chip_->GetPrinter()->InvokeShutdown("ADS1X1X temperature check failed");
}

double ADS1X1XPin::ProcessSample(double eventtime) {
  const std::optional<int> raw = Sample();
  if (!raw) {
    // There is no value to deliver, so the callback is skipped and lastState_ keeps the previous
    // sample, but the failure counts like an out-of-range one.
    CountInvalid();
    return eventtime + reportTime_;
  }
  // The result is two's complement: sign-extend before scaling.
  const int value = static_cast<std::int16_t>(static_cast<std::uint16_t>(*raw));
  // The 12-bit chips keep their result in the upper bits, and the shift preserves the sign: 0xFFF0
  // is -16, then -1, giving -1/2047.
  const double fraction = chip_->Is12Bit() ? double(value >> 4) / 2047. : double(value) / 32767.;
  // Rescales from the gain's full scale to adc_voltage. On a 16-bit chip at 4.096 V and 3.3 V, raw
  // 0x4000 gives about 0.62 and 0x7FFF about 1.24, so the result can exceed 1.
  const double result = fraction * chip_->FullScale() / chip_->AdcVoltage();
  if (result > maxval_ || result < minval_) {
    logging::Warningf("ADS1X1X: temperature outside range");
    CountInvalid();
  } else {
    invalidCount_ = 0;
  }
  lastState_ = {GetMcu()->EstimatedPrintTime(chip_->GetPrinter()->GetReactor()->Monotonic()), result};
  if (callback_) callback_({lastState_});
  // Counted from the wake time, so the time spent converting does not stretch the period.
  return eventtime + reportTime_;
}

void Register() {
  // The declared return type turns the chip pointer into the generic object pointer; a config
  // error passes through TRY unchanged.
  auto load = [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
    return TRY(ADS1X1XChip::New(config));
  };
  printer::RegisterModule("ads1x1x", printer::Module{nullptr, load});
}

}  // namespace zelto::extras::ads1x1x
