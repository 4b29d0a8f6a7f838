/*
 * Turns requests on single pins into writes of whole expander registers, built from an in-memory
 * shadow that all the lines share. Pin setup and start values only edit that shadow and send
 * nothing themselves; the connect handler then resets the expander and sends every shadow
 * register. A later change edits the shadow and sends its register with a clock derived from the
 * print time. Shutdown values are kept apart from the shadow and are merged into it only just
 * before an emergency stop.
 */
#include "motionhost/internal/extras/sx1509/sx1509.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/mcu/connect_helper.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::sx1509 {

namespace {

constexpr std::uint8_t kRegDirection = 0x0E, kRegData = 0x10, kRegPullUp = 0x06, kRegPullDown = 0x08,
                       kRegInputDisable = 0x00, kRegLedDriverEnable = 0x20;
constexpr std::uint8_t kRegReset = 0x7D, kRegClock = 0x1E, kRegMisc = 0x1F;
// In the order they are sent at connect.
constexpr std::uint8_t kWordRegisters[] = {kRegDirection, kRegData,          kRegPullUp,
                                           kRegPullDown,  kRegInputDisable, kRegLedDriverEnable};
// The ON-intensity register of each line.
constexpr std::uint8_t kRegIOn[] = {0x2A, 0x2D, 0x30, 0x33, 0x36, 0x3B, 0x40, 0x45,
                                    0x4A, 0x4D, 0x50, 0x53, 0x56, 0x5B, 0x5F, 0x65};

// Forwards each call unchanged to the real I2C device, so that SX1509 depends only on the I2CBus
// interface and can be given another implementation.
class MCUI2CBus final : public I2CBus {
 public:
  explicit MCUI2CBus(std::shared_ptr<bus::MCUI2C> i2c) : i2c_(std::move(i2c)) {}
  mcu::MCU* GetMcu() const override { return i2c_->GetMcu(); }
  int GetOID() const override { return i2c_->GetOID(); }
  common::Status I2CWrite(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock,
                          bool retry) override {
    return i2c_->I2CWrite(data, minclock, reqclock, retry);
  }
  void I2CWriteNoack(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) override {
    i2c_->I2CWriteNoack(data, minclock, reqclock);
  }
  void I2CWriteBeforeStop(const bus::Bytes& data) override { i2c_->I2CWriteBeforeStop(data); }

 private:
  std::shared_ptr<bus::MCUI2C> i2c_;
};

// One line as a digital output.
class DigitalOut final : public mcu::DigitalOutPin, public std::enable_shared_from_this<DigitalOut> {
 public:
  // Until SetupStartValue is called, the shutdown level is logical off, which is a high data bit
  // on an inverted line. Registering it here puts the line in the shutdown mask from the moment it
  // exists.
  DigitalOut(std::shared_ptr<SX1509> chip, int line, bool invert)
      : chip_(std::move(chip)), bitmask_(1u << line), invert_(invert), start_(invert), shutdown_(invert) {
    chip_->SetShutdownLevel(bitmask_, shutdown_);
  }
  mcu::MCU* GetMcu() const override { return chip_->GetMcu(); }
  void SetupMaxDuration(double d) override { max_duration_ = d; }
  // Edits the shadow only; the level reaches the expander when HandleConnect sends the data
  // register. Comparing with invert_ acts as an exclusive or: on an inverted line, start false
  // gives a set bit.
  void SetupStartValue(bool start, bool shutdown) override {
    start_ = start != invert_;
    // The host writes the shutdown level itself (the board cannot): an output that is
    // to go off on a shutdown must not stay on.
    shutdown_ = shutdown != invert_;
    chip_->SetShutdownLevel(bitmask_, shutdown_);
    start_ ? chip_->SetBits(kRegData, bitmask_) : chip_->ClearBits(kRegData, bitmask_);
  }
  // The data register is shared, so this changes one bit of the shadow and sends all sixteen. The
  // other lines are rewritten with their current shadow levels, which is why the shadow has to
  // stay in step with what was sent.
  void SetDigital(double print_time, bool value) override {
    value != invert_ ? chip_->SetBits(kRegData, bitmask_) : chip_->ClearBits(kRegData, bitmask_);
    chip_->SendRegister(kRegData, print_time);
  }
  void SetPWM(double print_time, double value) { SetDigital(print_time, value >= 0.5); }
  common::Status BuildConfig() {
    // Runs as a configuration callback, after the owner of the pin has had its chance to call
    // SetupMaxDuration.
    if (max_duration_ != 0.) return common::Fail(pins::NewPinError("SX1509 pins are not suitable for heaters"));
    return common::Ok();
  }

 private:
  std::shared_ptr<SX1509> chip_;
  std::uint32_t bitmask_;
  bool invert_;
  bool start_, shutdown_;
  // Nonzero by default, so BuildConfig refuses the pin unless its user explicitly sets the maximum
  // duration to 0.
  double max_duration_ = 2.;
};

// One line as a PWM output (the LED driver's ON intensity).
class PWMOut final : public mcu::PWMPin, public std::enable_shared_from_this<PWMOut> {
 public:
  PWMOut(std::shared_ptr<SX1509> chip, int line, bool invert)
      : chip_(std::move(chip)), i_on_reg_(kRegIOn[line]), invert_(invert), start_(invert ? 1. : 0.),
        shutdown_(start_) {
    // These edits touch only this line's bit in the shared registers. The data bit is cleared here
    // and is not added to the shutdown mask, so a PWM line's shutdown value goes through its
    // intensity register alone.
    const std::uint32_t bit = 1u << line;
    chip_->SetBits(kRegInputDisable, bit);
    chip_->ClearBits(kRegPullUp, bit);
    chip_->ClearBits(kRegDirection, bit);
    chip_->SetBits(kRegLedDriverEnable, bit);
    chip_->ClearBits(kRegData, bit);
    chip_->SetShutdownIntensity(i_on_reg_, Intensity(shutdown_));
  }
  mcu::MCU* GetMcu() const override { return chip_->GetMcu(); }
  void SetupMaxDuration(double d) override { max_duration_ = d; }
  void SetupCycleTime(double cycle_time, bool hardware_pwm) override {
    cycle_time_ = cycle_time;
    hardware_pwm_ = hardware_pwm;
  }
  void SetupStartValue(double start, double shutdown) override {
    // The inversion comes before the clamp, and the clamp still bounds the result: 1.5 on an
    // inverted line becomes -0.5 and then 0. Intensity relies on that range.
    if (invert_) {
      start = 1. - start;
      shutdown = 1. - shutdown;
    }
    start_ = std::clamp(start, 0., 1.);
    shutdown_ = std::clamp(shutdown, 0., 1.);
    // The start value waits in the shadow for the connect, while the shutdown value goes to a
    // separate map, so later SetPWM calls cannot overwrite it.
    chip_->SetRegister(i_on_reg_, Intensity(start_));
    chip_->SetShutdownIntensity(i_on_reg_, Intensity(shutdown_));
  }
  double NextAlignedPrintTime(double print_time, double) const { return print_time; }
  void SetPWM(double print_time, double value) override {
    // Only 0..1 is an intensity: beyond it the byte would wrap (1.5 giving about half).
    const auto level = static_cast<std::uint32_t>(255. * std::clamp(value, 0., 1.));
    // The register counts backwards: 0x00 is full on and 0xFF is off. A plain line therefore sends
    // the complement (1.0 gives 255, sent as 0x00), while on an inverted line the two inversions
    // cancel and the level is sent as it is.
    chip_->SetRegister(i_on_reg_, (invert_ ? level : ~level) & 0xFF);
    chip_->SendRegister(i_on_reg_, print_time);
  }
  common::Status BuildConfig() {
    if (!hardware_pwm_) return common::Fail(pins::NewPinError("SX1509_pwm must have hardware_pwm enabled"));
    if (max_duration_ != 0.) return common::Fail(pins::NewPinError("SX1509 pins are not suitable for heaters"));
    return common::Ok();
  }

 private:
  // The ON-intensity register value of a duty (already inverted when the line is).
  static std::uint32_t Intensity(double duty) { return ~static_cast<std::uint32_t>(255. * duty) & 0xFF; }

  std::shared_ptr<SX1509> chip_;
  std::uint8_t i_on_reg_;
  bool invert_;
  // The constructor initialises shutdown_ from start_, so start_ must stay declared first.
  double start_, shutdown_;
  double max_duration_ = 2.;
  double cycle_time_ = 0.;
  bool hardware_pwm_ = false;
};

}  // namespace

common::Result<int> ParseSXPin(const std::string& pin) {
  std::vector<std::string> parts;
  std::istringstream in(pin);
  for (std::string part; std::getline(in, part, '_');) parts.push_back(part);
  // "PIN_" yields a single part, because getline returns no empty piece after a final separator.
  // Allowing one or two digits only means that stoi below can neither throw nor overflow, and that
  // no sign is accepted.
  if (parts.size() >= 2 && !parts[1].empty() && parts[1].size() <= 2 &&
      std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const int line = std::stoi(parts[1]);
    // The registers have sixteen lines.
    if (line <= 15) return line;
  }
  return common::Fail(pins::NewPinError("Invalid SX1509 pin name '%s'", pin));
}

common::Result<std::shared_ptr<SX1509>> SX1509::New(const configfile::ConfigWrapper& config) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultSpeed(400000), bus::I2CAsyncWriteOnly()}));
  return NewWithI2C(config, std::make_shared<MCUI2CBus>(std::move(i2c)));
}

common::Result<std::shared_ptr<SX1509>> SX1509::NewWithI2C(const configfile::ConfigWrapper& config,
                                                           std::shared_ptr<I2CBus> i2c) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<SX1509> chip(new SX1509(printer, std::move(i2c)));
  chip->name_ = output_common::SectionSecondWord(config.GetName());
  // Every line begins with its direction bit set; taking a line as an output clears that bit. The
  // keys inserted here and below also define which registers exist, since the shadow setters
  // ignore an address that is in neither map.
  chip->reg_dict_ = {{kRegDirection, 0xFFFF}, {kRegData, 0}, {kRegPullUp, 0},
                     {kRegPullDown, 0},       {kRegInputDisable, 0}, {kRegLedDriverEnable, 0}};
  for (std::uint8_t reg : kRegIOn) chip->reg_i_on_dict_[reg] = 0;
  auto obj = TRY(printer->LookupObject("pins"));
  auto* pin_registry = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (pin_registry == nullptr) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  RETURN_IF_ERROR(pin_registry->RegisterChip("sx1509_" + chip->name_, chip.get()));
  // The handlers hold a weak pointer, so they do not keep the chip alive and do nothing once it is
  // gone. A failed connect is passed on to the printer, whereas the emergency stop handler always
  // reports success.
  std::weak_ptr<SX1509> weak = chip;
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
    return common::Result<value::Value>(std::in_place);
  });
  printer->RegisterEventHandler(std::string(printer::kBeforeEmergencyStopEvent),
                                [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                  if (auto self = weak.lock()) self->HandleBeforeEmergencyStop();
                                  return common::Result<value::Value>(std::in_place);
                                });
  return chip;
}

// Creates a new output object for each call, bound to this chip through shared_from_this, so the
// chip must already be owned by a shared pointer. Checks that need the user's later settings, such
// as the maximum duration, are left to BuildConfig.
common::Result<pins::PinObjectPtr> SX1509::SetupPin(const std::string& pin_type, const pins::PinParams& params) {
  const bool is_line = params.Pin.starts_with("PIN_");
  if (is_line && (pin_type == "digital_out" || pin_type == "pwm")) {
    const int line = TRY(ParseSXPin(params.Pin));
    mcu::MCU* m = GetMcu();
    if (pin_type == "digital_out") {
      auto out = std::make_shared<DigitalOut>(shared_from_this(), line, params.Invert != 0);
      // DigitalOut does not set the direction itself, so it is done here; PWMOut does it in its
      // constructor.
      ClearBits(kRegDirection, 1u << line);
      if (m != nullptr) output_common::RegisterConfigCallback(*m, out, &DigitalOut::BuildConfig);
      return pins::PinObjectPtr(out);
    }
    auto out = std::make_shared<PWMOut>(shared_from_this(), line, params.Invert != 0);
    if (m != nullptr) output_common::RegisterConfigCallback(*m, out, &PWMOut::BuildConfig);
    return pins::PinObjectPtr(out);
  }
  return common::Fail(pins::NewPinError("Wrong pin or incompatible type: %s with type %s! ", params.Pin.substr(0, 4),
                                        pin_type));
}

// Looks in the word registers first, then in the intensities; no address is in both maps. Null
// means an unknown register, which the three setters below skip silently.
std::uint32_t* SX1509::Find(std::uint8_t reg) {
  if (auto it = reg_dict_.find(reg); it != reg_dict_.end()) return &it->second;
  if (auto it = reg_i_on_dict_.find(reg); it != reg_i_on_dict_.end()) return &it->second;
  return nullptr;
}

void SX1509::SetBits(std::uint8_t reg, std::uint32_t bits) {
  if (auto* v = Find(reg)) *v |= bits;
}
void SX1509::ClearBits(std::uint8_t reg, std::uint32_t bits) {
  if (auto* v = Find(reg)) *v &= ~bits;
}
void SX1509::SetRegister(std::uint8_t reg, std::uint32_t value) {
  if (auto* v = Find(reg)) *v = value;
}

std::uint32_t SX1509::Shadow(std::uint8_t reg) const {
  if (auto it = reg_dict_.find(reg); it != reg_dict_.end()) return it->second;
  if (auto it = reg_i_on_dict_.find(reg); it != reg_i_on_dict_.end()) return it->second;
  return 0;
}

void SX1509::SendRegister(std::uint8_t reg, double print_time) {
  bus::Bytes data = {reg};
  if (auto it = reg_dict_.find(reg); it != reg_dict_.end()) {
    // High byte first: a data shadow of 0x0208 goes out as 10 02 08. An intensity register takes
    // one byte after its address.
    data.push_back(static_cast<std::uint8_t>(it->second >> 8));
    data.push_back(static_cast<std::uint8_t>(it->second));
  } else if (auto io = reg_i_on_dict_.find(reg); io != reg_i_on_dict_.end()) {
    data.push_back(static_cast<std::uint8_t>(io->second));
  }
  mcu::MCU* m = GetMcu();
  const std::uint64_t clock = m != nullptr ? m->PrintTimeToClock(print_time) : 0;
  // After the previous write: the writes reach the expander in print-time order.
  i2c_->I2CWriteNoack(data, last_clock_, clock);
  // Becomes the minimum clock of the next write, so a second write at the same print time still
  // waits for the first.
  last_clock_ = clock;
}

// The mask records which data bits belong to digital lines, and the bits hold their levels. A
// repeated call for a line replaces its earlier level, as when SetupStartValue follows the
// constructor.
void SX1509::SetShutdownLevel(std::uint32_t bitmask, bool high) {
  shutdown_mask_ |= bitmask;
  shutdown_bits_ = high ? shutdown_bits_ | bitmask : shutdown_bits_ & ~bitmask;
}

void SX1509::SetShutdownIntensity(std::uint8_t reg, std::uint32_t value) { shutdown_i_on_[reg] = value & 0xFF; }

void SX1509::HandleBeforeEmergencyStop() {
  // A board that stopped on its own refuses every write from then on: its expander
  // lines keep their last values, and nothing the host sends can change that.
  mcu::MCU* m = GetMcu();
  if (m != nullptr && m->GetConnHelper() != nullptr && m->GetConnHelper()->IsShutdown()) return;
  if (shutdown_mask_ != 0) {
    // Clearing the masked bits and then setting the wanted ones leaves all other data bits alone.
    // With mask 0x0218, levels 0x0210 and a shadow of 0x0208, the result is 0x0210, and a single
    // write covers every digital line.
    ClearBits(kRegData, shutdown_mask_);
    SetBits(kRegData, shutdown_bits_);
    const std::uint32_t data = Shadow(kRegData);
    i2c_->I2CWriteBeforeStop({kRegData, static_cast<std::uint8_t>(data >> 8), static_cast<std::uint8_t>(data)});
  }
  for (const auto& [reg, value] : shutdown_i_on_) {
    // The shadow is updated as well, so it matches what was sent. The map yields the registers in
    // ascending order, one write for each PWM line.
    SetRegister(reg, value);
    i2c_->I2CWriteBeforeStop({reg, static_cast<std::uint8_t>(value)});
  }
}

common::Status SX1509::HandleConnect() {
  // The reset and setup writes must come before the shadow, since a reset would discard registers
  // sent earlier. They use the acknowledged call, and the first failure ends the connect before
  // any shadow register is sent.
  for (const bus::Bytes& cmd : {bus::Bytes{kRegReset, 0x12}, bus::Bytes{kRegReset, 0x34}, bus::Bytes{kRegClock, 0x40},
                                bus::Bytes{kRegMisc, 0x10}}) {
    RETURN_IF_ERROR(i2c_->I2CWrite(cmd, 0, 0, true));
  }
  mcu::MCU* m = GetMcu();
  // Evaluated afresh for each register, so the requested clocks follow the time that passes while
  // sending. Without a microcontroller the time is 0.
  auto now = [&] { return m != nullptr ? m->EstimatedPrintTime(printer_->GetReactor()->Monotonic()) : 0.; };
  for (std::uint8_t reg : kWordRegisters) SendRegister(reg, now());
  for (std::uint8_t reg : kRegIOn) SendRegister(reg, now());
  return common::Ok();
}

void Register() {
  printer::RegisterModule("sx1509", printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                                      return SX1509::New(c);
                                                    })});
}

}  // namespace zelto::extras::sx1509
