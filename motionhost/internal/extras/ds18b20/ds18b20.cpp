#include "motionhost/internal/extras/ds18b20/ds18b20.h"

#include "common/format.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::ds18b20 {

namespace {
constexpr int kMaxErrorCount = 4;
}  // namespace

common::Result<std::shared_ptr<DS18B20>> DS18B20::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<DS18B20> s(new DS18B20());
  s->sensorID_ = TRY(config.Get("serial_no"));
  s->reportTime_ = TRY(config.GetFloat("ds18_report_time", configfile::Default(3.0), configfile::Min(1.0)));
  const std::string mcu_name = TRY(config.Get("sensor_mcu"));
  auto mcu_obj = TRY(printer->LookupObject(mcu_name == "mcu" ? mcu_name : "mcu " + mcu_name));
  s->mcu_ = dynamic_cast<mcu::MCU*>(mcu_obj.get());
  if (s->mcu_ == nullptr) return common::Fail(printer->ConfigError("Internal error: mcu object has wrong type"));
  s->oid_ = s->mcu_->CreateOid();
  std::weak_ptr<DS18B20> weak = s;
  s->mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& params) {
        if (auto self = weak.lock()) self->HandleResponse(params);
      },
      kResponseFormat, s->oid_);
  s->mcu_->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  return s;
}

void DS18B20::SetupCallback(heaters::TemperatureCallback callback) {
  std::lock_guard lock(callbackMu_);
  callback_ = std::move(callback);
}

common::Status DS18B20::BuildConfig() {
  std::string serial;
  for (unsigned char c : sensorID_) serial += common::Sprintf("%02x", static_cast<int>(c));
  mcu_->AddConfigCmd(
      common::Sprintf("config_ds18b20 oid=%d serial=%s max_error_count=%d", oid_, serial, kMaxErrorCount));
  reportClock_ = mcu_->SecondsToClock(reportTime_);
  // Thousandths of a degree, truncated toward zero.
  const auto min_value = static_cast<std::int32_t>(minTemp_ * 1000.);
  const auto max_value = static_cast<std::int32_t>(maxTemp_ * 1000.);
  mcu_->AddConfigCmd(common::Sprintf("query_ds18b20 oid=%d clock=%d rest_ticks=%d min_value=%d max_value=%d", oid_,
                                     mcu_->GetQuerySlot(oid_), reportClock_, min_value, max_value),
                     true);
  return common::Ok();
}

void DS18B20::HandleResponse(const msgproto::Params& params) {
  const double temp = static_cast<double>(msgproto::ParamInt(params, "value")) / 1000.;
  const std::int64_t fault = msgproto::ParamInt(params, "fault");
  if (fault != 0) {
    logging::Infof("ds18b20 reports fault %d (temp=%0.1f)", fault, temp);
    return;
  }
  const std::uint64_t next_clock =
      mcu_->Clock32ToClock64(static_cast<std::uint32_t>(msgproto::ParamInt(params, "next_clock")));
  const double read_time = mcu_->ClockToPrintTime(next_clock - reportClock_);
  heaters::TemperatureCallback cb;
  {
    std::lock_guard lock(callbackMu_);
    cb = callback_;
  }
  if (cb) cb(read_time, temp);
}

void Register() {
  printer::RegisterModule(
      "ds18b20", printer::Module{heaters::SensorTypeLoader(
                                "DS18B20",
                                [](const configfile::ConfigWrapper& owner) -> common::Result<heaters::SensorPtr> {
                                  return TRY(DS18B20::New(owner));
                                }),
                            nullptr});
}

}  // namespace zelto::ds18b20
