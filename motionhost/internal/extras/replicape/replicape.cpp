/*
 * Builds the board's pin chip and keeps its shared hardware state in step with the pins in use.
 * New reads the stepper settings into two shift-register images, one for idle and one for active
 * drivers. SetupPin wraps a requested output in a Channel behind a thin pin adapter, or forwards a
 * servo to the host's PWM. At run time SetPWM queues the channel value and, when the output turns
 * on or off, posts NoteEnable to the reactor, which counts the channels that are on and switches
 * the enable pin and the shift registers.
 */
#include "motionhost/internal/extras/replicape/replicape.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::replicape {

using configfile::Above;
using configfile::Default;
using configfile::Max;

namespace {

constexpr double kMaxCurrent = 3.84;
constexpr double kCycleTime = 0.001;
// The order matters: position i is both values[i] in New and PCA9685 channel 11 + i, so "x" is
// channel 11 and "h" is channel 15.
constexpr const char* kPorts = "xyzeh";

const std::map<std::string, int>& PwmOutputs() {
  static const std::map<std::string, int> kOutputs = {{"power_e", 5},     {"power_h", 3},     {"power_hotbed", 4},
                                                      {"power_fan0", 7},  {"power_fan1", 8},  {"power_fan2", 9},
                                                      {"power_fan3", 10}};
  return kOutputs;
}

struct ServoPin {
  const char* host_pin;
  std::vector<std::string> reserved;
  int byte;  // in the shift-register bytes as sent
};
const std::map<std::string, ServoPin>& ServoPins() {
  static const std::map<std::string, ServoPin> kServos = {{"servo0", {"/pwm0", {"gpio0_30", "gpio1_18"}, 3}},
                                                           {"servo1", {"/pwm1", {"gpio3_17", "gpio1_19"}, 2}}};
  return kServos;
}

// The values are decimal text that New parses and ORs into a port's byte. The modes use only the
// upper four bits, for example "16" is 240 = 0xF0, which leaves the lower bits to the chopper
// settings; "-1" marks a port to skip.
const configfile::ChoiceMap& StepConfig() {
  static const configfile::ChoiceMap kModes = {
      {"disable", "-1"}, {"1", "160"},      {"2", "224"},       {"spread2", "32"}, {"4", "176"},
      {"16", "240"},     {"spread4", "48"}, {"spread16", "128"}, {"stealth4", "192"}, {"stealth16", "0"}};
  return kModes;
}

// One PCA9685 channel, shared by the pin objects that drive it.
class Channel final : public std::enable_shared_from_this<Channel> {
 public:
  // An inverted channel rests at 1, which is its logical zero. shutdown_ copies start_, which
  // works because start_ is declared, and so initialized, first.
  Channel(Replicape* board, int channel, bool invert)
      : board_(board), channel_(channel), invert_(invert), start_(invert ? 1. : 0.), shutdown_(start_) {}
  mcu::MCU* GetMcu() const { return board_->HostMcu(); }
  void SetupMaxDuration(double d) { max_duration_ = d; }
  void SetupCycleTime(double cycle_time, bool hardware_pwm) {
    if (hardware_pwm) common::Raise(pins::NewPinError("pca9685 does not support hardware_pwm parameter"));
    // A different cycle time is logged and dropped, not refused, since BuildConfig configures the
    // channel with kCycleTime in any case.
    if (cycle_time != kCycleTime) {
      logging::Infof("Ignoring pca9685 cycle time of %.6f (using %.6f)", cycle_time, kCycleTime);
    }
  }
  // What is stored is the level at the output, after inversion: an inverted channel started at 0.2
  // keeps 0.8. is_enable_ has the same sense, so an inverted pin at logical 0 counts as on, and
  // SetPWM must judge it the same way.
  void SetupStartValue(double start, double shutdown) {
    if (invert_) {
      start = 1. - start;
      shutdown = 1. - shutdown;
    }
    start_ = std::clamp(start, 0., 1.);
    shutdown_ = std::clamp(shutdown, 0., 1.);
    board_->NoteStartValue(channel_, start_, shutdown_);
    is_enable_ = start_ != 0.;
  }
  // Runs from the callback that SetupPin registers. The start values and the maximum duration have
  // to be set by then, as they are written into the config command here; pwm_max_ and set_cmd_ are
  // unset until it has run.
  common::Status BuildConfig() {
    mcu::MCU& m = *GetMcu();
    pwm_max_ = m.GetConstantFloat("PCA9685_MAX");
    m.RequestMoveQueueSlot();
    oid_ = m.CreateOid();
    m.AddConfigCmd(common::Sprintf(
        "config_pca9685 oid=%d bus=%d addr=%d channel=%d cycle_ticks=%d value=%d default_value=%d max_duration=%d",
        oid_, 2, 112, channel_, m.SecondsToClock(kCycleTime), static_cast<int>(start_ * pwm_max_),
        static_cast<int>(shutdown_ * pwm_max_), m.SecondsToClock(max_duration_)));
    set_cmd_ = TRY(m.LookupCommand("queue_pca9685_out oid=%c clock=%u value=%hu", m.AllocCommandQueue()));
    return common::Ok();
  }
  double NextAlignedPrintTime(double print_time, double) const { return print_time; }
  void SetPWM(double print_time, double value) {
    mcu::MCU& m = *GetMcu();
    const std::uint64_t clock = m.PrintTimeToClock(print_time);
    const double v = std::clamp(invert_ ? 1. - value : value, 0., 1.);
    // Adding 0.5 before the cut rounds to the nearest step. If pwm_max_ were 4000, 0.25 would
    // become 1000, while 0.0001 would become 0.9 and be cut to 0, so a value that small counts as
    // off.
    const auto raw = static_cast<std::uint16_t>(0.5 + pwm_max_ * v);
    const bool on = raw != 0;
    if (on != is_enable_) {
      is_enable_ = on;
      Replicape* board = board_;
      const int channel = channel_;
      // The callback carries copies of the channel number and the new state, because is_enable_
      // may have changed again by the time it runs.
      m.GetPrinter()->GetReactor()->RegisterAsyncCallback([board, print_time, channel, on](double) {
        board->NoteEnable(print_time, channel, on);
        return value::Value();
      });
    }
    if (!set_cmd_) return;
    set_cmd_->Send({msgproto::Value(oid_), msgproto::Value(static_cast<std::uint32_t>(clock)), msgproto::Value(raw)},
                   last_clock_, clock);
    last_clock_ = clock;
  }

 private:
  Replicape* board_;  // the board is a printer object and outlives its channels
  int channel_;
  bool invert_;
  double start_, shutdown_;
  double max_duration_ = 2.;
  int oid_ = -1;
  bool is_enable_ = false;
  std::uint64_t last_clock_ = 0;
  double pwm_max_ = 0.;
  std::shared_ptr<serialhdl::CommandWrapper> set_cmd_;
};

class ChannelPWM final : public mcu::PWMPin {
 public:
  explicit ChannelPWM(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  mcu::MCU* GetMcu() const override { return c_->GetMcu(); }
  void SetupMaxDuration(double d) override { c_->SetupMaxDuration(d); }
  void SetupCycleTime(double t, bool hw) override { c_->SetupCycleTime(t, hw); }
  void SetupStartValue(double s, double sd) override { c_->SetupStartValue(s, sd); }
  void SetPWM(double t, double v) override { c_->SetPWM(t, v); }
  double NextAlignedPrintTime(double t, double early) const { return c_->NextAlignedPrintTime(t, early); }

 private:
  std::shared_ptr<Channel> c_;
};

class ChannelDigital final : public mcu::DigitalOutPin {
 public:
  explicit ChannelDigital(std::shared_ptr<Channel> c) : c_(std::move(c)) {}
  mcu::MCU* GetMcu() const override { return c_->GetMcu(); }
  void SetupMaxDuration(double d) override { c_->SetupMaxDuration(d); }
  void SetupStartValue(bool s, bool sd) override { c_->SetupStartValue(s ? 1. : 0., sd ? 1. : 0.); }
  void SetDigital(double t, bool v) override { c_->SetPWM(t, v ? 1. : 0.); }

 private:
  std::shared_ptr<Channel> c_;
};

// A stepper enable that switches the stepper's current reference.
class DACEnable final : public mcu::DigitalOutPin {
 public:
  DACEnable(std::shared_ptr<Channel> c, double value) : c_(std::move(c)), value_(value) {}
  mcu::MCU* GetMcu() const override { return c_->GetMcu(); }
  void SetupMaxDuration(double d) override { c_->SetupMaxDuration(d); }
  // A stepper channel keeps the Channel defaults of 0 for start and shutdown, because SetupPin
  // refuses an inverted one; the arguments have no effect.
  void SetupStartValue(bool, bool) override {}
  // On means the port's current fraction, not full output: a configured current of 0.96 is stored
  // as 0.96 / 3.84 = 0.25, and that is the duty set here.
  void SetDigital(double t, bool v) override { c_->SetPWM(t, v ? value_ : 0.); }

 private:
  std::shared_ptr<Channel> c_;
  double value_;
};

// A servo output on the host's own PWM chip.
class ServoPWM final : public mcu::PWMPin {
 public:
  explicit ServoPWM(std::shared_ptr<mcu::PWMPin> pwm) : pwm_(std::move(pwm)) {}
  mcu::MCU* GetMcu() const override { return pwm_->GetMcu(); }
  void SetupMaxDuration(double d) override { pwm_->SetupMaxDuration(d); }
  // Hardware PWM is requested whatever the caller passes, since the wrapped pin belongs to a PWM
  // chip.
  void SetupCycleTime(double t, bool) override { pwm_->SetupCycleTime(t, true); }
  void SetupStartValue(double s, double sd) override { pwm_->SetupStartValue(s, sd); }
  void SetPWM(double t, double v) override { pwm_->SetPWM(t, v); }

 private:
  std::shared_ptr<mcu::PWMPin> pwm_;
};

common::Result<pins::PrinterPins*> LookupPins(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("pins"));
  auto* p = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (p == nullptr) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  return p;
}

// The first "pwmchip*" entry, in name order, of the board's PWM directory.
common::Result<std::string> FindPwmChip() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(PwmChipDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("pwmchip")) names.insert(name);
  }
  if (ec || names.empty()) return common::Fail(pins::NewPinError("Replicape unable to determine pwmchip"));
  // The set sorts by bytes, not by number, so "pwmchip10" would come before "pwmchip2". A
  // directory that cannot be opened sets ec and yields no entries.
  return *names.begin();
}

}  // namespace

common::Result<std::shared_ptr<Replicape>> Replicape::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<Replicape> r(new Replicape());
  configfile::Printer* printer = config.GetPrinter();
  r->printer_ = printer;
  pins::PrinterPins* pin_registry = TRY(LookupPins(*printer));
  RETURN_IF_ERROR(pin_registry->RegisterChip("replicape", r.get()));
  (void)TRY(config.GetChoice("revision", configfile::ChoiceMap{{"B3", "B3"}}));
  const std::string host = TRY(config.Get("host_mcu"));
  // The value "mcu" names an object by itself; other values get the prefix, so "host" looks up
  // "mcu host".
  auto host_obj = TRY(printer->LookupObject(host == "mcu" ? host : "mcu " + host));
  r->host_mcu_ = dynamic_cast<mcu::MCU*>(host_obj.get());
  if (r->host_mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: host MCU has wrong type"));
  const std::string enable_desc = TRY(config.Get("enable_pin", Default("!gpio0_20")));
  auto enable = TRY(pin_registry->SetupPin("digital_out", enable_desc));
  r->enable_pin_ = std::dynamic_pointer_cast<mcu::DigitalOutPin>(enable);
  if (!r->enable_pin_) return common::Fail(errors::NewConfigError("Internal error: enable pin has wrong type"));
  r->enable_pin_->SetupMaxDuration(0.);
  for (const auto& [name, channel] : PwmOutputs()) r->pins_[name] = PinSpec{Kind::kPwm, channel};
  for (const auto& [name, servo] : ServoPins()) r->servo_pins_[name] = servo.byte;

  // One byte per port, in kPorts order. The lowest bits are not settings of their own port: that
  // of x is cleared below for the x, y and z drivers, that of e for e and h, and that of h for
  // standstill_power_down. Those of y and z start clear and are raised by SetupPin for the servos.
  std::uint8_t values[5] = {0x01, 0x00, 0x00, 0x01, 0x01};
  for (int i = 0; i < 5; ++i) {
    const std::string port = std::string("stepper_") + kPorts[i];
    // The default comes back as it stands, not mapped.
    const std::string mode = TRY(config.GetChoice(port + "_microstep_mode", StepConfig(), Default("disable")));
    // A mode left out comes back as "disable" while a written "disable" is mapped to "-1", so both
    // are tested. A skipped port keeps its initial byte and gets no current and no enable pin.
    if (mode == "disable" || mode == "-1") continue;
    const int bits = std::stoi(mode);
    values[i] |= static_cast<std::uint8_t>(bits);
    const std::pair<const char*, std::pair<std::uint8_t, bool>> chopper[] = {
        {"_chopper_off_time_high", {0x08, false}},
        {"_chopper_hysteresis_high", {0x04, false}},
        {"_chopper_blank_time_high", {0x02, true}}};
    for (const auto& [suffix, bit] : chopper) {
      // With mode "16" and the chopper defaults, the x byte becomes 0x01 | 0xF0 | 0x02 = 0xF3.
      if (TRY(config.GetBoolean(port + suffix, Default(bit.second)))) values[i] |= bit.first;
    }
    const double current = TRY(config.GetFloat(port + "_current", Above(0.), Max(kMaxCurrent)));
    r->stepper_dacs_[11 + i] = current / kMaxCurrent;
    r->pins_[port + "_enable"] = PinSpec{Kind::kStepperEnable, 11 + i};
  }
  for (const auto& [name, spec] : r->pins_) r->enabled_channels_[spec.channel] = false;
  // The idle image must be copied before the bits below are cleared. Reversing puts h first: with
  // only x set up, in mode "16" with defaults, the idle bytes are 01 01 00 00 F3 and the enabled
  // ones 01 01 00 00 F2.
  r->sr_disabled_ = bus::Bytes(std::rbegin(values), std::rend(values));
  auto has = [&](int ch) { return r->stepper_dacs_.contains(ch); };
  if (has(11) || has(12) || has(13)) values[0] &= ~0x01;
  if (has(14) || has(15)) values[3] &= ~0x01;
  if (TRY(config.GetBoolean("standstill_power_down", Default(false))) && !r->stepper_dacs_.empty()) {
    values[4] &= ~0x01;
  }
  r->sr_enabled_ = bus::Bytes(std::rbegin(values), std::rend(values));

  std::string spi_bus = "spidev1.1";
  // With file output the host's device tree is not consulted, so the result does not depend on the
  // machine it runs on.
  if (!r->host_mcu_->IsFileOutput() && std::filesystem::exists(SpiMasterPath)) spi_bus = "spidev2.1";
  r->sr_spi_ = bus::MCUSPI::New(*r->host_mcu_, spi_bus, "", 0, 50000000, {}, false);
  r->sr_spi_->SetupShutdownMsg(r->sr_disabled_);
  // The drivers start from the idle bytes; the enabled ones wait until NoteEnable sees the first
  // stepper channel on.
  r->sr_spi_->SPISend(r->sr_disabled_);
  return r;
}

common::Result<pins::PinObjectPtr> Replicape::SetupPin(const std::string& pin_type, const pins::PinParams& params) {
  if (auto it = pins_.find(params.Pin); it != pins_.end()) {
    auto channel = std::make_shared<Channel>(this, it->second.channel, params.Invert != 0);
    // The callback shares ownership of the channel, so BuildConfig can run even if the pin object
    // has been dropped by then.
    host_mcu_->RegisterConfigCallback([channel] { return channel->BuildConfig(); });
    if (it->second.kind == Kind::kStepperEnable) {
      if (pin_type != "digital_out") {
        return common::Fail(pins::NewPinError("Replicape virtual enable pin must be digital_out"));
      }
      if (params.Invert != 0) return common::Fail(pins::NewPinError("Replicape virtual enable pin can not be inverted"));
      // The lookup cannot miss, because New adds the current fraction and the enable pin of a port
      // together.
      return pins::PinObjectPtr(std::make_shared<DACEnable>(channel, stepper_dacs_.at(it->second.channel)));
    }
    if (pin_type == "pwm") return pins::PinObjectPtr(std::make_shared<ChannelPWM>(channel));
    if (pin_type == "digital_out") return pins::PinObjectPtr(std::make_shared<ChannelDigital>(channel));
    return common::Fail(pins::NewPinError("Pin type not supported on replicape"));
  }
  if (auto it = servo_pins_.find(params.Pin); it != servo_pins_.end()) {
    // Bytes 3 and 2 are those of the y and z ports after the reversal in New. The bit goes into
    // both images, so that switching between them when steppers turn on or off leaves the servo's
    // bit set.
    sr_enabled_[static_cast<std::size_t>(it->second)] |= 0x01;
    sr_disabled_[static_cast<std::size_t>(it->second)] |= 0x01;
    sr_spi_->SPISend(sr_disabled_);
    return NewServo(params);
  }
  return common::Fail(pins::NewPinError("Unknown replicape pin %s", params.Pin));
}

common::Result<pins::PinObjectPtr> Replicape::NewServo(const pins::PinParams& params) {
  auto it = ServoPins().find(params.Pin);
  if (it == ServoPins().end()) return common::Fail(pins::NewPinError("Unknown replicape pin %s", params.Pin));
  const std::string chip = host_mcu_->IsFileOutput() ? std::string("pwmchip0") : TRY(FindPwmChip());
  pins::PinParams host_params = params;
  // For servo0 on "pwmchip0" this gives "pwmchip0/pwm0".
  host_params.Pin = chip + it->second.host_pin;
  auto obj = TRY(host_mcu_->SetupPin("pwm", host_params));
  auto pwm = std::dynamic_pointer_cast<mcu::PWMPin>(obj);
  if (!pwm) return common::Fail(pins::NewPinError("Internal error: pwm pin has wrong type"));
  if (!enable_pin_) return common::Fail(pins::NewPinError("Internal error: replicape enable pin is not set"));
  pins::PrinterPins* pin_registry = TRY(LookupPins(*printer_));
  mcu::MCU* enable_mcu = enable_pin_->GetMcu();
  pins::PinResolver* resolver = TRY(pin_registry->GetPinResolver(enable_mcu != nullptr ? enable_mcu->GetName() : "mcu"));
  for (const auto& pin : it->second.reserved) RETURN_IF_ERROR(resolver->ReservePin(pin, params.Pin));
  return pins::PinObjectPtr(std::make_shared<ServoPWM>(pwm));
}

void Replicape::NoteStartValue(int channel, double start, double shutdown) {
  // The flags only ever gather: one channel with a nonzero start makes the enable pin start on,
  // and a later channel starting at 0 does not take that back. The pin is set up again on each
  // call with the result so far.
  pwm_start_ = pwm_start_ || start != 0.;
  pwm_shutdown_ = pwm_shutdown_ || shutdown != 0.;
  enable_pin_->SetupStartValue(pwm_start_, pwm_shutdown_);
  enabled_channels_[channel] = start != 0.;
}

void Replicape::SendShiftRegisters(const bus::Bytes& bytes, double print_time) {
  const std::uint64_t clock = host_mcu_->PrintTimeToClock(print_time);
  sr_spi_->SPISend(bytes, clock, clock);
}

void Replicape::NoteEnable(double print_time, int channel, bool on) {
  enabled_channels_[channel] = on;
  // Switches of the enable pin are kept at least 0.1 apart: after one at 10.0, a request for 10.03
  // is moved to 10.1. The shift registers below still use print_time itself.
  const double enable_time = std::max(print_time, last_enable_time_ + 0.1);
  auto count_on = [&](int lo, int hi) {
    int n = 0;
    for (const auto& [ch, is_on] : enabled_channels_) n += (is_on && ch >= lo && ch <= hi) ? 1 : 0;
    return n;
  };
  // The output-enable pin follows the first channel on and the last one off.
  const int any_on = count_on(0, 1 << 30);
  if (any_on == 0) {
    enable_pin_->SetDigital(enable_time, false);
    last_enable_time_ = enable_time;
  } else if (any_on == 1 && on) {
    // Testing on tells a rise from none to one apart from a fall from two to one, where the count
    // is also one but the pin is already on.
    enable_pin_->SetDigital(enable_time, true);
    last_enable_time_ = enable_time;
  }
  // The drivers get their configuration with the first stepper channel on.
  if (!stepper_dacs_.contains(channel)) return;
  // Steppers are counted apart from the other outputs, so a running fan can hold the enable pin on
  // while the shift registers return to the idle bytes.
  const int steppers_on = count_on(11, 15);
  if (steppers_on == 0) {
    SendShiftRegisters(sr_disabled_, print_time);
  } else if (steppers_on == 1 && on) {
    SendShiftRegisters(sr_enabled_, print_time);
  }
}

void Register() {
  printer::RegisterModule("replicape", printer::Module{[](const configfile::ConfigWrapper& c)
                                                           -> common::Result<configfile::ObjectPtr> {
                                                         return configfile::ObjectPtr(TRY(Replicape::New(c)));
                                                       },
                                                       nullptr});
}

}  // namespace zelto::extras::replicape
