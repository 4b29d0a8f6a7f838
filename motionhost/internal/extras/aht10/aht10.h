// The AHT family of temperature and humidity sensors (AHT10, AHT1X, AHT2X, AHT3X) on
// I2C, read by the host: a measurement trigger, a pause, six bytes with a status byte.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/aht10/polled_sensor.h"

namespace zelto::extras::aht10 {

struct AhtModel {
  std::string name;   // "aht1x", "aht2x", "aht3x"
  bus::Bytes init;    // the initialisation command; none for the AHT3X
  double init_pause;  // seconds after it
};
const AhtModel& Aht1x();
const AhtModel& Aht2x();
const AhtModel& Aht3x();

struct AhtReading {
  double temp = 0, humidity = 0;
};
// Temperature (°C) and whole-percent humidity of the six bytes of a measurement.
AhtReading ConvertAht(const bus::Bytes& b);

class AHTBase final : public HumiditySensor {
 public:
  static common::Result<std::shared_ptr<AHTBase>> New(const configfile::ConfigWrapper& config, const AhtModel* model);
  static common::Result<std::shared_ptr<AHTBase>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                             const AhtModel* model, std::shared_ptr<I2CDevice> i2c);

 protected:
  common::Status Init() override;
  common::Result<bool> Measure() override;
  std::string FailureMessage() const override;
  std::string RangeMessage() const override;

 private:
  AHTBase(configfile::Printer* printer, std::string name, std::shared_ptr<I2CDevice> i2c, double report_time,
          const AhtModel* model)
      : HumiditySensor(printer, std::move(name), std::move(i2c), report_time), model_(model) {}
  bool MakeMeasurement();
  void SoftReset();
  std::string Prefix() const { return model_->name + " " + name_; }

  const AhtModel* model_;
  bool is_calibrated_ = false;
  bool init_sent_ = false;
};

// Registers the module "aht10".
void Register();

}  // namespace zelto::extras::aht10
