/*
 * Drives a TMC2660 over SPI: register layout, transport, current control and assembly of the
 * driver object. Settings live in the transport's field cache; changing a field yields the full
 * register value, which `SetRegister` packs into a three-byte datagram. Reads work differently,
 * since a status word comes back only in answer to a DRVCONF write, so `GetRegisterRaw` alters
 * `rdsel` in that same cache. The current helper turns amperes into `cs` and `vsense`, and on idle
 * events queues its writes on the reactor. `NewTMC2660` must create the transport first, because
 * the helper holds a reference to it.
 */
#include "motionhost/internal/extras/tmc2660/tmc2660.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/tmc/command.h"
#include "motionhost/internal/extras/tmc2130/tmc2130.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::tmc2660 {

using configfile::Default;
using configfile::Max;
using configfile::Min;
using tmc::Bit;
using tmc::Bits;
using tmc::Reg;

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMaxCurrent = 2.4;

// The status flags every status word carries.
std::vector<tmc::FieldMask> StatusFlags(std::vector<tmc::FieldMask> tail) {
  // Bit positions count within the 24-bit number that `GetRegisterRaw` assembles. The flags take
  // bits 4 to 11, and the selected content in `tail` starts at bit 14.
  std::vector<tmc::FieldMask> f = {{"stallguard", Bit(4)}, {"ot", Bit(5)},   {"otpw", Bit(6)}, {"s2ga", Bit(7)},
                                   {"s2gb", Bit(8)},       {"ola", Bit(9)},  {"olb", Bit(10)}, {"stst", Bit(11)}};
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

// The formatter keeps the bare pointers, so both texts must outlive it; string literals do.
tmc::FieldFormatter Texts(const char* set, const char* clear) {
  return [set, clear](std::int64_t v) { return std::string(v ? set : clear); };
}

// The event's first argument as a print time (0 when it is none).
double PrintTimeArg(std::span<const value::Value> args) {
  if (args.empty() || !args[0].IsNumber()) return 0.;
  return args[0].AsNumber();
}

// The weak pointer lets the printer keep the handler without keeping the helper alive. Once the
// helper is gone the event does nothing.
template <typename T>
configfile::EventHandler IdleHandler(std::weak_ptr<T> weak, void (T::*handle)(double)) {
  return [weak, handle](std::span<const value::Value> args) -> common::Result<value::Value> {
    if (auto self = weak.lock()) ((*self).*handle)(PrintTimeArg(args));
    return common::Result<value::Value>(std::in_place);
  };
}
}  // namespace

const tmc::RegisterMap& Registers() {
  // Each address is the selector already shifted into place with bit 0 clear, which leaves room
  // for value bit 16 in the first byte. The read words are absent here, so `SetRegister` refuses
  // them by name.
  static const tmc::RegisterMap kRegs = {
      {"DRVCTRL", 0x00}, {"CHOPCONF", 0x08}, {"SMARTEN", 0x0A}, {"SGCSCONF", 0x0C}, {"DRVCONF", 0x0E}};
  return kRegs;
}

const tmc::Fields& Fields() {
  // No writable field goes above bit 16, the highest value bit a datagram can carry.
  // `sg_result@rdsel2` has a name of its own because it is five bits wide, not the ten of
  // `sg_result`.
  static const tmc::Fields kFields({
      Reg("DRVCTRL", {{"mres", Bits(3, 0)}, {"dedge", Bit(8)}, {"intpol", Bit(9)}}),
      Reg("CHOPCONF", {{"toff", Bits(3, 0)}, {"hstrt", Bits(6, 4)}, {"hend", Bits(10, 7)}, {"hdec", Bits(12, 11)},
                       {"rndtf", Bit(13)}, {"chm", Bit(14)}, {"tbl", Bits(16, 15)}}),
      Reg("SMARTEN", {{"semin", Bits(3, 0)}, {"seup", Bits(6, 5)}, {"semax", Bits(11, 8)}, {"sedn", Bits(14, 13)},
                      {"seimin", Bit(15)}}),
      Reg("SGCSCONF", {{"cs", Bits(4, 0)}, {"sgt", Bits(14, 8)}, {"sfilt", Bit(16)}}),
      Reg("DRVCONF", {{"rdsel", Bits(5, 4)}, {"vsense", Bit(6)}, {"sdoff", Bit(7)}, {"ts2g", Bits(9, 8)},
                      {"diss2g", Bit(10)}, {"slpl", Bits(13, 12)}, {"slph", Bits(15, 14)}, {"tst", Bit(16)}}),
      Reg("READRSP@RDSEL0", StatusFlags({{"mstep", Bits(23, 14)}})),
      Reg("READRSP@RDSEL1", StatusFlags({{"sg_result", Bits(23, 14)}})),
      Reg("READRSP@RDSEL2", StatusFlags({{"se", Bits(18, 14)}, {"sg_result@rdsel2", Bits(23, 19)}})),
  });
  return kFields;
}

const std::vector<std::string>& ReadRegisters() {
  // `GetRegisterRaw` derives `rdsel` from the index, so reordering this list would make reads
  // return the wrong word.
  static const std::vector<std::string> kRead = {"READRSP@RDSEL0", "READRSP@RDSEL1", "READRSP@RDSEL2"};
  return kRead;
}

const std::vector<std::string>& SignedFields() {
  static const std::vector<std::string> kSigned = {"sgt"};
  return kSigned;
}

const tmc::FieldFormatters& FieldFormatters() {
  static const tmc::FieldFormatters kFormatters = tmc::MergeFormatters(
      tmc2130::FieldFormatters(),
      {
          {"chm", Texts("1(constant toff)", "0(spreadCycle)")},
          {"vsense", Texts("1(165mV)", "0(305mV)")},
          {"sdoff", Texts("1(Step/Dir disabled!)", "")},
          {"diss2g", Texts("1(Short to GND disabled!)", "")},
          {"se", [](std::int64_t v) { return v ? std::to_string(v) : std::string("0(Reset?)"); }},
      });
  return kFormatters;
}

// A value must stay within 17 bits, or it would spill into the selector. For SGCSCONF (0x0C) with
// `sfilt` set and `cs` 5, the value 0x10005 gives the bytes 0D 00 05.
bus::Bytes Datagram(std::uint8_t address, std::uint32_t value) {
  return {static_cast<std::uint8_t>(address | (value >> 16)), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

// ---- Transport ---------------------------------------------------------------------------

common::Result<std::shared_ptr<MCUTMC2660SPI>> MCUTMC2660SPI::New(const configfile::ConfigWrapper& config,
                                                                  tmc::FieldHelper fields) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  auto spi = TRY(bus::NewMCUSPIFromConfig(config, 0, {bus::SPIDefaultSpeed(4000000)}));
  return std::make_shared<MCUTMC2660SPI>(tmc2130::WrapMCUSPI(std::move(spi)), printer->GetReactor()->NewMutex(),
                                         std::move(fields), tmc2130::NoChipAnswers(*printer));
}

common::Result<value::Map> MCUTMC2660SPI::GetRegisterRaw(const std::string& reg) {
  const auto& readable = ReadRegisters();
  const auto it = std::find(readable.begin(), readable.end(), reg);
  if (it == readable.end()) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
  // With no chip to answer, a known register reads as zero instead of failing on the reply.
  if (no_replies_) return value::Map{{"data", std::int64_t{0}}, {"#receive_time", 0.}};
  const auto rdsel = static_cast<std::int64_t>(it - readable.begin());
  // Held across both transfers, so that no other read or write slips in between selecting a word
  // and fetching it.
  tmc2130::HeldMutex lock(mutex_);
  const std::int64_t old_rdsel = fields_.GetField("rdsel");
  // `SetField` returns all of DRVCONF, so the datagram repeats the cached `vsense` and the other
  // settings while changing only `rdsel`.
  const bus::Bytes msg = Datagram(Registers().at("DRVCONF"), fields_.SetField("rdsel", rdsel));
  // The chip answers with the word the previous DRVCONF selected.
  if (rdsel != old_rdsel) spi_->SPISend(msg, 0, 0);
  const bus::Params reply = TRY(spi_->SPITransfer(msg, 0, 0));
  const bus::Bytes response = tmc2130::ResponseBytes(reply);
  if (response.size() < 3) return common::Fail(errors::NewCommandError("TMC SPI response is too short"));
  // The first byte is the most significant: 12 34 56 becomes 0x123456, whose bits 23 to 14 give an
  // `mstep` of 72.
  const std::int64_t data = static_cast<std::int64_t>(response[0]) << 16 | response[1] << 8 | response[2];
  return value::Map{{"data", data}, {"#receive_time", tmc2130::ReceiveTime(reply)}};
}

common::Result<std::uint32_t> MCUTMC2660SPI::GetRegister(const std::string& reg) {
  const value::Map raw = TRY(GetRegisterRaw(reg));
  const value::Value* data = raw.Find("data");
  if (data == nullptr || !data->IsInt()) return std::uint32_t{0};
  return static_cast<std::uint32_t>(data->AsInt());
}

common::Status MCUTMC2660SPI::SetRegister(const std::string& reg, std::uint32_t value,
                                          std::optional<double> print_time) {
  const std::uint64_t minclock = tmc2130::WriteClock(GetMCU(), print_time);
  auto it = Registers().find(reg);
  if (it == Registers().end()) return common::Fail(errors::NewConfigError("Unknown register name '%s'", reg));
  tmc2130::HeldMutex lock(mutex_);
  // Writes have no reply to check.
  spi_->SPISend(Datagram(it->second, value), minclock, 0);
  return common::Ok();
}

// ---- Current -----------------------------------------------------------------------------

CurrentBits CalcCurrent(double current, double sense_resistor) {
  // A scale `cs` yields (cs + 1) * vref / scale amperes. `bits` inverts this, rounding to the
  // nearest step and clamping to 0 to 31. With 0.1 ohm, `scale` is about 4.525, so 0.8 A gives
  // 21.9 steps at 0.165 V, hence `cs` 21.
  const double scale = 32. * sense_resistor * kSqrt2;
  const double a = current * scale;
  auto bits = [&](double vref) { return static_cast<int>(std::clamp(std::trunc(0.5 + a / vref) - 1., 0., 31.)); };
  CurrentBits out{1, bits(0.165)};
  // The finer 0.165 V setting is preferred until it saturates. Its top current is 32 * 0.165 /
  // scale, which is where 5.28 comes from. Beyond that the nearer result wins: with 0.1 ohm the
  // top is 1.167 A, so 1.5 A switches to `vsense` 0 with `cs` 21 (1.507 A), but 1.18 A stays, as
  // the other setting offers only 1.165 A.
  if (out.cs == 31) {
    const double cur1 = 5.28 / scale;
    if (current > cur1) {
      const int cs2 = bits(0.31);
      const double cur2 = (cs2 + 1) * 0.31 / scale;
      if (std::abs(current - cur1) > std::abs(current - cur2)) out = CurrentBits{0, cs2};
    }
  }
  return out;
}

common::Result<std::shared_ptr<TMC2660CurrentHelper>> TMC2660CurrentHelper::New(
    const configfile::ConfigWrapper& config, tmc::MCUTMC& mcu_tmc) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  // The constructor is private, so `make_shared` cannot be used here.
  std::shared_ptr<TMC2660CurrentHelper> h(new TMC2660CurrentHelper(printer, mcu_tmc));
  h->current_ = TRY(config.GetFloat("run_current", Min(0.1), Max(kMaxCurrent)));
  h->sense_resistor_ = TRY(config.GetFloat("sense_resistor"));
  const CurrentBits b = CalcCurrent(h->current_, h->sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc.GetFields();
  // This only fills the field cache; nothing is sent to the chip at this point.
  fields.SetField("cs", b.cs);
  fields.SetField("vsense", b.vsense);
  h->idle_percent_ = TRY(config.GetInt("idle_current_percent", Default(100), Min(0), Max(100)));
  // At 100 percent the idle current equals the run current, so no handlers are needed.
  if (h->idle_percent_ < 100) {
    std::weak_ptr<TMC2660CurrentHelper> weak = h;
    printer->RegisterEventHandler("idle_timeout:printing", IdleHandler(weak, &TMC2660CurrentHelper::HandlePrinting));
    printer->RegisterEventHandler("idle_timeout:ready", IdleHandler(weak, &TMC2660CurrentHelper::HandleReady));
  }
  return h;
}

common::Status TMC2660CurrentHelper::UpdateCurrent(double current, double print_time) {
  const CurrentBits b = CalcCurrent(current, sense_resistor_);
  tmc::FieldHelper& fields = mcu_tmc_.GetFields();
  RETURN_IF_ERROR(mcu_tmc_.SetRegister("SGCSCONF", fields.SetField("cs", b.cs), print_time));
  // The comparison must come before `SetField` overwrites the cached value. DRVCONF is sent only
  // when the sense voltage changes, whereas `cs` is written on every call.
  if (b.vsense != fields.GetField("vsense")) {
    RETURN_IF_ERROR(mcu_tmc_.SetRegister("DRVCONF", fields.SetField("vsense", b.vsense), print_time));
  }
  return common::Ok();
}

void TMC2660CurrentHelper::ScheduleUpdate(std::function<double()> current, double print_time) {
  std::weak_ptr<TMC2660CurrentHelper> weak = weak_from_this();
  // `current` is evaluated when the callback runs, not when it is queued, so the caller decides
  // which moment's value counts.
  printer_->GetReactor()->RegisterCallback([weak, current = std::move(current), print_time](double) {
    auto self = weak.lock();
    if (!self) return value::Value();
    // A failed write leaves the motor at a current nobody asked for: stop the printer,
    // as a failed driver write does everywhere else.
    if (auto st = self->UpdateCurrent(current(), print_time); !st) self->printer_->InvokeShutdown(st.error().Message());
    return value::Value();
  });
}

void TMC2660CurrentHelper::HandleReady(double print_time) {
  // Computed at once and captured by value: 1.5 A at 50 percent queues 0.75 A. `current_` keeps
  // the run current for `HandlePrinting` to restore. Zero percent still leaves the smallest scale,
  // since `cs` is clamped to 0.
  const double idle = current_ * idle_percent_ / 100.;
  ScheduleUpdate([idle] { return idle; }, print_time);
}

void TMC2660CurrentHelper::HandlePrinting(double print_time) {
  std::weak_ptr<TMC2660CurrentHelper> weak = weak_from_this();
  ScheduleUpdate(
      [weak] {
        // Reading `current_` this late picks up a `SetCurrent` made after the event. The lock
        // succeeds here because `ScheduleUpdate` holds the helper while calling this.
        auto self = weak.lock();
        return self ? self->current_ : 0.;
      },
      print_time - 0.1);
}

tmc::CurrentInfo TMC2660CurrentHelper::GetCurrent() const {
  // Reports the requested run current, not the rounded one the chip gets, and does so even while
  // the idle reduction is in force.
  return tmc::CurrentInfo{current_, std::nullopt, std::nullopt, kMaxCurrent};
}

common::Status TMC2660CurrentHelper::SetCurrent(double run_current, std::optional<double>, double print_time) {
  // The stored value becomes the base for later idle reductions and for the return to full
  // current.
  current_ = run_current;
  return UpdateCurrent(run_current, print_time);
}

// ---- Driver ------------------------------------------------------------------------------

common::Result<std::shared_ptr<tmc::TMCDriverObject>> NewTMC2660(const configfile::ConfigWrapper& config) {
  tmc::FieldHelper fields(Fields(), SignedFields(), FieldFormatters());
  // Zero keeps the step and direction inputs in use; the formatter above labels 1 as disabling
  // them.
  fields.SetField("sdoff", 0);
  auto mcu_tmc = TRY(MCUTMC2660SPI::New(config, std::move(fields)));
  std::shared_ptr<tmc::CurrentHelper> current = TRY(TMC2660CurrentHelper::New(config, *mcu_tmc));
  auto cmd = TRY(tmc::TMCCommandHelper::New(config, mcu_tmc, current));
  auto driver = std::make_shared<tmc::TMCDriverObject>(mcu_tmc, current, cmd);
  RETURN_IF_ERROR(cmd->SetupRegisterDump(ReadRegisters()));
  // `fields` was moved into the transport, so from here on settings must go through the
  // transport's own copy.
  tmc::FieldHelper& f = mcu_tmc->GetFields();
  RETURN_IF_ERROR(tmc::ApplyConfigFields(
      config, f, {{"tbl", 2}, {"rndtf", 0}, {"hdec", 0}, {"chm", 0}, {"hend", 3}, {"hstrt", 3}, {"toff", 4}}));
  // The limit applies only in spreadCycle mode (`chm` 0) and to the raw field values. The defaults
  // add up to 6; `hend` 12 with `hstrt` 4 makes 16 and is refused.
  if (f.GetField("chm") == 0 && f.GetField("hstrt") + f.GetField("hend") > 15) {
    return common::Fail(errors::NewConfigError("driver_HEND + driver_HSTRT must be <= 15"));
  }
  RETURN_IF_ERROR(tmc::ApplyConfigFields(config, f,
                                         {{"seimin", 0}, {"sedn", 0}, {"semax", 0}, {"seup", 0}, {"semin", 0},
                                          {"sfilt", 0}, {"sgt", 0}, {"slph", 0}, {"slpl", 0}, {"diss2g", 0},
                                          {"ts2g", 3}}));
  return driver;
}

void Register() { tmc::RegisterDriverModule("tmc2660", NewTMC2660); }

}  // namespace zelto::extras::tmc2660
