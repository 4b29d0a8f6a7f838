/*
 * Streams rows of print time, sg_result and cs_actual for a TMC driver. New picks the registers
 * and hands start, stop and batch callbacks to a BatchBulkHelper; Start registers a reactor timer,
 * each successful Query adds one row to samples_, and Dump passes the gathered rows on. A failed
 * read is kept in err_, which ends the polling and makes Dump fail until the next Start clears it.
 */
#include "motionhost/internal/extras/tmc/stallguard.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::tmc {

// Bytes are taken most significant first: 0x12 0x34 gives 0x1234, and of more than four bytes the
// last four remain. Integers wrap modulo 2^32, and other types give no value.
std::optional<std::uint32_t> ToUint32(const value::Value& v) {
  if (v.IsInt()) return static_cast<std::uint32_t>(v.AsInt());
  if (v.IsDouble()) return static_cast<std::uint32_t>(static_cast<std::int64_t>(v.AsDouble()));
  if (v.IsBytes()) {
    std::uint32_t out = 0;
    for (unsigned char b : v.AsBytes().data) out = (out << 8) | b;
    return out;
  }
  return std::nullopt;
}

namespace {
double ToFloat(const value::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0.;
  return v->AsNumber();
}

}  // namespace

common::Result<std::shared_ptr<TMCStallguardDump>> TMCStallguardDump::New(const configfile::ConfigWrapper& config,
                                                                          MCUTMC& mcu_tmc) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  std::shared_ptr<TMCStallguardDump> d(new TMCStallguardDump(printer, mcu_tmc));
  d->stepper_name_ = StepperNameOf(config.GetName());
  const Fields& fields = mcu_tmc.GetFields().AllFields();
  // Without a DRV_STATUS table the object is returned before any callback or endpoint is set up,
  // so batch_bulk_ stays unset.
  if (fields.Table("DRV_STATUS") == nullptr) return d;
  d->sg2_supp_ = fields.Mask("DRV_STATUS", "sg_result").has_value();
  const auto& regs = mcu_tmc.NameToReg();
  auto has_reg = [&](const char* r) {
    auto it = regs.find(r);
    // An address of 0 counts as not having the register.
    return it != regs.end() && it->second != 0;
  };
  if (has_reg("SG_RESULT")) {
    d->sg4_reg_name_ = "SG_RESULT";
  } else if (has_reg("SG4_RESULT")) {
    d->sg4_reg_name_ = "SG4_RESULT";
  }
  // The callbacks go to a helper this object holds, so capturing a shared pointer could form a
  // cycle that keeps the object alive.
  std::weak_ptr<TMCStallguardDump> weak = d;
  bulk_sensor::BatchBulkConfig cfg;
  cfg.BatchCallback = [weak](double eventtime) -> common::Result<value::Value> {
    auto self = weak.lock();
    return self ? self->Dump(eventtime) : common::Result<value::Value>(value::Value());
  };
  cfg.StartCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->Start() : common::Ok();
  };
  cfg.StopCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->Stop() : common::Ok();
  };
  d->batch_bulk_ = bulk_sensor::BatchBulkHelper::New(printer, std::move(cfg));
  RETURN_IF_ERROR(d->batch_bulk_->AddMuxEndpoint(
      "tmc/stallguard_dump", "name", d->stepper_name_,
      value::Map{{"header", value::List{"time", "sg_result", "cs_actual"}}}));
  return d;
}

common::Status TMCStallguardDump::Start() {
  err_.reset();
  auto raw = TRY(mcu_tmc_.GetRegisterRaw("DRV_STATUS"));
  // The first read comes before the timer exists, so a failing transport refuses the stream at
  // once. A true spi_status selects the DRV_STATUS path and the shorter polling period.
  if (const auto* s = raw.Find("spi_status"); s != nullptr && DefaultTruth(*s)) optimized_spi_ = true;
  // The query loop reads these fields of DRV_STATUS; a driver without them cannot
  // stream, and is refused here instead of failing inside the loop.
  const Fields& fields = mcu_tmc_.GetFields().AllFields();
  const bool reads_drv_status = optimized_spi_ || sg4_reg_name_ == "SG4_RESULT";
  if (reads_drv_status && (!fields.Mask("DRV_STATUS", "sg_result") || !fields.Mask("DRV_STATUS", "cs_actual"))) {
    return common::Fail(errors::NewCommandError("TMC '%s' can not stream StallGuard values", stepper_name_));
  }
  std::weak_ptr<TMCStallguardDump> weak = weak_from_this();
  query_timer_ = printer_->GetReactor()->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->Query(eventtime) : reactor::kNever;
      },
      reactor::kNow);
  return common::Ok();
}

common::Status TMCStallguardDump::QueryOnce(double eventtime) {
  FieldHelper& fields = mcu_tmc_.GetFields();
  // -1 marks a value the chosen path does not supply; reading SG_RESULT alone leaves cs_actual at
  // -1.
  std::int64_t sg_result = -1, cs_actual = -1;
  double time = eventtime;
  auto read = [&](const std::string& reg) -> common::Result<std::pair<std::uint32_t, double>> {
    auto raw = TRY(mcu_tmc_.GetRegisterRaw(reg));
    const value::Value* data = raw.Find("data");
    // A missing "data" entry counts as 0, so the failure below is reached only with a non-null
    // data pointer, which TypeName needs.
    auto v = data != nullptr ? ToUint32(*data) : std::optional<std::uint32_t>(0);
    if (!v) return common::Fail(common::Errorf("tmc: cannot convert %s to uint32", std::string(value::TypeName(*data))));
    return std::make_pair(*v, ToFloat(raw.Find("#receive_time")));
  };
  if (optimized_spi_ || sg4_reg_name_ == "SG4_RESULT") {
    auto [value, t] = TRY(read("DRV_STATUS"));
    time = t;
    cs_actual = fields.GetFieldOf("DRV_STATUS", value, "cs_actual");
    sg_result = fields.GetFieldOf("DRV_STATUS", value, "sg_result");
    const bool has_stealth = fields.AllFields().Mask("DRV_STATUS", "stealth").has_value();
    const std::int64_t stealth = has_stealth ? fields.GetFieldOf("DRV_STATUS", value, "stealth") : 0;
    // While stealth is set, the result comes from a second read, and the row takes that read's
    // receive time. cs_actual still comes from DRV_STATUS.
    if (stealth != 0 && sg4_reg_name_ == "SG4_RESULT") {
      auto [sg4, t4] = TRY(read("SG4_RESULT"));
      sg_result = sg4;
      time = t4;
    }
  } else if (sg4_reg_name_ == "SG_RESULT") {
    auto [value, t] = TRY(read("SG_RESULT"));
    sg_result = value;
    time = t;
  }
  mcu::MCU* mcu = mcu_tmc_.GetMCU();
  // The receive time is on the host clock and is converted to the MCU's print time; without an MCU
  // the row carries 0.
  const double print_time = mcu == nullptr ? 0. : mcu->EstimatedPrintTime(time);
  samples_.push_back(value::Value(value::List{print_time, sg_result, cs_actual}));
  return common::Ok();
}

double TMCStallguardDump::Query(double eventtime) {
  auto st = QueryOnce(eventtime);
  if (!st) {
    err_ = st.error();
    // kNever stops further runs but leaves the timer registered, so Stop still has to remove it.
    return reactor::kNever;
  }
  // The next run is 1 ms or 5 ms after this call's eventtime, not after the read finished.
  return eventtime + (optimized_spi_ ? 0.001 : 0.005);
}

common::Result<value::Value> TMCStallguardDump::Dump(double) {
  // The error goes first, so rows gathered before the failure are not delivered.
  if (err_) return common::Fail(*err_);
  value::List data = std::move(samples_);
  // A moved-from list has no guaranteed content; clearing it makes the next batch start empty.
  samples_.clear();
  return value::Value(value::Map{{"data", value::Value(std::move(data))}});
}

common::Status TMCStallguardDump::Stop() {
  // The check lets Stop run twice or after a Start that failed before registering the timer.
  if (query_timer_) printer_->GetReactor()->UnregisterTimer(query_timer_);
  query_timer_ = nullptr;
  samples_.clear();
  return common::Ok();
}

}  // namespace zelto::extras::tmc
