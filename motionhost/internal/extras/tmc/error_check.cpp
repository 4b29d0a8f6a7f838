/*
 * Watches a driver chip for faults while its motor is enabled. New chooses the registers and bit
 * masks for the chip; StartChecks queries them once and then registers a timer that repeats the
 * query about every second. An error that persists through the retries fails the start, or shuts
 * the printer down if the timer finds it. The timer handle doubles as the running flag: status
 * values are reported, and a zero current scale is judged, only while it is set.
 */
#include "motionhost/internal/extras/tmc/error_check.h"

#include <cmath>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/util/util.h"

namespace zelto::extras::tmc {

namespace {
// Names the chip's status register lacks are skipped when the masks are built, so one list serves
// different chips.
constexpr const char* kErrorFields[] = {"ot", "s2ga", "s2gb", "s2vsa", "s2vsb"};
constexpr const char* kWarnFields[] = {"otpw", "t120", "t143", "t150", "t157"};
// Compared with the start of the transport's error text, so the two must stay in step or read
// failures are no longer retried.
constexpr const char* kUartReadError = "Unable to read tmc uart";

// "tmc2209 stepper_x" gives "tmc2209"; a blank string gives an empty one.
std::string FirstWord(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_first_of(" \t", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}
}  // namespace

common::Result<std::shared_ptr<TMCErrorCheck>> TMCErrorCheck::New(const configfile::ConfigWrapper& config,
                                                                  MCUTMC& mcu_tmc) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  std::shared_ptr<TMCErrorCheck> ec(new TMCErrorCheck(printer, mcu_tmc));
  ec->stepper_name_ = StepperNameOf(config.GetName());
  FieldHelper& fields = mcu_tmc.GetFields();
  if (auto reg = fields.LookupRegister("drv_err")) {
    // With all bits in the error mask, any nonzero value counts as an error, the reset flag
    // included.
    ec->gstat_reg_info_ = RegisterInfo{0, *reg, 0xFFFFFFFF, 0xFFFFFFFF, 0};
  }
  std::string reg_name = "DRV_STATUS";
  // Left at 0, this turns the zero-current test off.
  std::uint32_t cs_actual_mask = 0;
  const std::string kind = FirstWord(config.GetName());
  if (kind == "tmc2130") {
    ec->clear_gstat_ = false;
    cs_actual_mask = fields.AllFields().Mask(reg_name, "cs_actual").value_or(0);
  } else if (kind == "tmc2660") {
    ec->irun_field_ = "cs";
    reg_name = "READRSP@RDSEL2";
    cs_actual_mask = fields.AllFields().Mask(reg_name, "se").value_or(0);
  }
  // Warning bits go only into mask, so a change in them is logged but does not fail the query.
  std::uint32_t mask = 0, err_mask = 0;
  for (const char* f : kErrorFields) {
    if (auto m = fields.AllFields().Mask(reg_name, f)) {
      mask |= *m;
      err_mask |= *m;
    }
  }
  for (const char* f : kWarnFields) {
    if (auto m = fields.AllFields().Mask(reg_name, f)) mask |= *m;
  }
  ec->drv_status_reg_info_ = RegisterInfo{0, reg_name, mask, err_mask, cs_actual_mask};
  if (auto reg = fields.LookupRegister("adc_temp")) {
    ec->adc_temp_reg_ = *reg;
    auto obj = TRY(printer->LoadObject(config, "heaters"));
    auto* heaters = dynamic_cast<heaters::PrinterHeaters*>(obj.get());
    if (heaters == nullptr) return common::Fail(errors::NewConfigError("Internal error: heaters object has wrong type"));
    heaters->RegisterMonitor(config);
  }
  return ec;
}

void TMCErrorCheck::NoteStatusValue(std::uint32_t value) {
  if (last_drv_status_ && *last_drv_status_ == value) return;
  last_drv_status_ = value;
  value::Map m;
  for (const auto& fv : mcu_tmc_.GetFields().GetRegFields(drv_status_reg_info_.reg_name, value)) {
    if (fv.Value != 0) m.Set(fv.Name, value::Value(fv.Value));
  }
  drv_fields_ = value::Value(std::move(m));
}

// Failed reads and error values share one count, and the third ends the query: one failed read
// followed by two bad values already fails. Returns the error bits it wrote back to clear them, or
// 0.
common::Result<std::uint32_t> TMCErrorCheck::QueryRegister(RegisterInfo& info, bool try_clear) {
  FieldHelper& fields = mcu_tmc_.GetFields();
  std::uint32_t cleared = 0;
  int count = 0;
  for (;;) {
    auto read = mcu_tmc_.GetRegister(info.reg_name);
    if (!read) {
      ++count;
      // Only this kind of read error is retried, after 50 ms in which other reactor work can run;
      // others fail at once.
      if (count < 3 && read.error().Message().starts_with(kUartReadError)) {
        reactor::Reactor* r = printer_->GetReactor();
        r->Pause(r->Monotonic() + 0.05);
        continue;
      }
      return common::Fail(read.error());
    }
    const std::uint32_t val = *read;
    // Compares only the watched bits, so a lasting warning is logged when it appears and not on
    // each poll.
    if ((val & info.mask) != (info.last_value & info.mask)) {
      logging::Infof("TMC '%s' reports %s", stepper_name_, fields.PrettyFormat(info.reg_name, val));
    }
    info.last_value = val;
    // Matched by address, so callers must pass the member itself and not a copy.
    if (&info == &drv_status_reg_info_) NoteStatusValue(val);
    if ((val & info.err_mask) == 0) {
      if (info.cs_actual_mask == 0 || (val & info.cs_actual_mask) != 0) return cleared;
      // A zero scale is accepted before the timer exists, with a run setting below 4, or with
      // ihold at 0.
      if (!check_timer_ || fields.GetField(irun_field_) < 4) return cleared;
      if (irun_field_ == "irun" && fields.GetField("ihold") == 0) return cleared;
      // A zero current scale while a current is set: the driver has reset.
    }
    ++count;
    if (count >= 3) {
      return common::Fail(errors::NewCommandError("TMC '%s' reports error: %s", stepper_name_,
                                                  fields.PrettyFormat(info.reg_name, val)));
    }
    // Clearing is tried once per query. A flag that comes back is read again and fails on the
    // third bad value.
    if (try_clear && (val & info.err_mask) != 0) {
      try_clear = false;
      cleared |= val & info.err_mask;
      auto st = mcu_tmc_.SetRegister(info.reg_name, val & info.err_mask);
      if (!st) return common::Fail(st.error());
    }
  }
}

common::Result<bool> TMCErrorCheck::StartChecks() {
  if (util::Truthy(printer_->GetStartArgs().Find("time_calculator") ? *printer_->GetStartArgs().Find("time_calculator")
                                                                     : value::Value())) {
    return false;
  }
  // Prevents a second timer on a repeated start, and drops the handle so the first query skips the
  // zero-current test.
  StopChecks();
  RETURN_IF_ERROR(QueryRegister(drv_status_reg_info_, false));
  std::uint32_t cleared = 0;
  if (gstat_reg_info_) cleared = TRY(QueryRegister(*gstat_reg_info_, clear_gstat_));
  reactor::Reactor* r = printer_->GetReactor();
  // The timer holds no ownership; once the object is gone the callback returns kNever.
  std::weak_ptr<TMCErrorCheck> weak = weak_from_this();
  check_timer_ = r->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->DoPeriodicCheck(eventtime) : reactor::kNever;
      },
      r->Monotonic() + 1.);
  // True only if the reset flag was among the cleared bits; clearing drv_err alone gives false.
  const auto reset_mask = mcu_tmc_.GetFields().AllFields().Mask("GSTAT", "reset");
  return reset_mask.has_value() && (cleared & *reset_mask) != 0;
}

// Never clears flags, so a chip reset noticed here leads to a shutdown.
double TMCErrorCheck::DoPeriodicCheck(double eventtime) {
  auto fail = [&](const common::Error& err) {
    printer_->InvokeShutdown(err.Message());
    return reactor::kNever;
  };
  if (auto st = QueryRegister(drv_status_reg_info_, false); !st) return fail(st.error());
  if (gstat_reg_info_) {
    if (auto st = QueryRegister(*gstat_reg_info_, false); !st) return fail(st.error());
  }
  if (!adc_temp_reg_.empty()) {
    auto t = mcu_tmc_.GetRegister(adc_temp_reg_);
    // A failed temperature read only empties the reading and does not stop the printer.
    adc_temp_ = t ? std::optional<std::uint32_t>(*t) : std::nullopt;
  }
  return eventtime + 1.;
}

void TMCErrorCheck::StopChecks() {
  if (!check_timer_) return;
  printer_->GetReactor()->UnregisterTimer(check_timer_);
  check_timer_ = nullptr;
}

value::Map TMCErrorCheck::GetStatus(double) const {
  value::Map out{{"drv_status", value::Value()}, {"temperature", value::Value()}};
  // The last readings outlive StopChecks, so this keeps stale values out of the status.
  if (!check_timer_) return out;
  if (adc_temp_) {
    // A raw value of 2423 gives (2423 - 2038) / 7.7 = 50 degrees; the next line rounds to two
    // decimals.
    const double t = (static_cast<double>(*adc_temp_) - 2038.) / 7.7;
    out.Set("temperature", std::nearbyint(t * 100.) / 100.);
  }
  if (last_drv_status_) out.Set("drv_status", drv_fields_);
  return out;
}

}  // namespace zelto::extras::tmc
