/*
 * Drives a host-read sensor from connect through repeated sampling, leaving the chip's commands to
 * subclasses. Start registers a parked timer and a connect handler; HandleConnect runs Init and
 * wakes the timer, and from then on the time Sample returns sets the next run. Subclasses leave
 * their result in temp_, which Sample checks and passes to the callback. The range starts as 0 to
 * 0, so SetupMinMax must come before the first sample.
 */
#include "motionhost/internal/extras/aht10/polled_sensor.h"

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::aht10 {

namespace {

class MCUI2CDevice final : public I2CDevice {
 public:
  explicit MCUI2CDevice(std::shared_ptr<bus::MCUI2C> i2c) : i2c_(std::move(i2c)) {}
  mcu::MCU* GetMcu() const override { return i2c_->GetMcu(); }
  int GetI2CAddress() const override { return i2c_->GetI2CAddress(); }
  common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int count, bool retry) override {
    return i2c_->I2CRead(reg, count, retry);
  }
  common::Status I2CWrite(const bus::Bytes& data, bool retry) override { return i2c_->I2CWrite(data, 0, 0, retry); }

 private:
  std::shared_ptr<bus::MCUI2C> i2c_;
};

}  // namespace

common::Result<std::shared_ptr<I2CDevice>> I2CFromConfig(const configfile::ConfigWrapper& config, int default_addr) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(default_addr), bus::I2CDefaultSpeed(100000)}));
  return std::shared_ptr<I2CDevice>(std::make_shared<MCUI2CDevice>(std::move(i2c)));
}

bus::Bytes ResponseBytes(const bus::Params& reply) {
  auto it = reply.find("response");
  if (it == reply.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return bus::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// A longer reply is cut to `count`, so a caller can rely on the exact size: with a count of 6,
// five bytes fail and eight become six.
common::Result<bus::Bytes> ReadExactly(I2CDevice& i2c, const std::string& chip, const bus::Bytes& reg, int count,
                                       bool retry) {
  const bus::Params reply = TRY(i2c.I2CRead(reg, count, retry));
  bus::Bytes data = ResponseBytes(reply);
  if (data.size() < static_cast<std::size_t>(count)) return common::Fail(common::Errorf("%s: short response", chip));
  data.resize(static_cast<std::size_t>(count));
  return data;
}

common::Status PolledSensor::Start(const std::string& object_name) {
  RETURN_IF_ERROR(printer_->AddObject(object_name, shared_from_this()));
  // Nothing answers when the microcontroller output goes to a file.
  if (heaters::HasStartArg(*printer_, "debugoutput")) return common::Ok();
  // Weak, so that the timer and the handler don't keep the sensor alive; once it is gone, the
  // timer parks itself and the connect handler just succeeds.
  std::weak_ptr<PolledSensor> weak = weak_from_this();
  // Parked until the chip is set up at connect, so that no early run can swallow the
  // arming.
  sample_timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->Sample(eventtime) : reactor::kNever;
      },
      reactor::kNever);
  printer_->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                   auto self = weak.lock();
                                   return self ? self->HandleConnect() : common::Ok();
                                 }));
  return common::Ok();
}

common::Status PolledSensor::HandleConnect() {
  // A failed set-up doesn't stop the connect: the time Failed returns is dropped, and the first
  // sample is due at once, not a period later.
  if (auto st = Init(); !st) (void)Failed(InitFailureMessage());
  if (sample_timer_) reactor_->UpdateTimer(sample_timer_, reactor::kNow);
  return common::Ok();
}

double PolledSensor::Failed(const std::string& message) {
  ClearReadings();
  if (!failing_) logging::Exceptionf("%s", message);
  failing_ = true;
  return reactor_->Monotonic() + report_time_;
}

// The clock is read after the measurement, since Measure may pause: a run that starts at 100 s and
// takes 0.11 s with a 30 s period is stamped 100.11 and wakes next at 130.11.
double PolledSensor::Sample(double) {
  if (NeedsInit()) {
    if (auto st = Init(); !st) return Failed(InitFailureMessage());
  }
  auto measured_ok = Measure();
  if (!measured_ok) return Failed(FailureMessage());
  failing_ = false;
  // A false result isn't a failure: the readings stay as Measure left them and the callback is
  // skipped.
  if (!*measured_ok) return reactor_->Monotonic() + report_time_;
  // Both bounds count as in range. Nothing returns here after the shutdown call, so the callback
  // below still gets the out-of-range value.
  if (temp_ < min_temp_ || temp_ > max_temp_) printer_->InvokeShutdown(RangeMessage());
  const double measured = reactor_->Monotonic();
  mcu::MCU* m = i2c_->GetMcu();
  if (callback_ && m != nullptr) callback_(m->EstimatedPrintTime(measured), temp_);
  return measured + report_time_;
}

// Yields an empty object, as the module's effect is the factories it adds to the heaters, which
// must load first.
printer::LoadFunc SensorTypesLoader(std::vector<std::pair<std::string, heaters::SensorFactory>> types) {
  return [types = std::move(types)](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
    auto heaters = TRY(heaters::LoadHeaters(config));
    for (const auto& [type, factory] : types) heaters->AddSensorFactory(type, factory);
    return configfile::ObjectPtr();
  };
}

value::Value HumiditySensor::GetStatus(double) {
  return value::Map{{"temperature", heaters::RoundTemp(temp_)}, {"humidity", humidity_}};
}

}  // namespace zelto::extras::aht10
