// Thermocouple converters (MAX6675, MAX31855, MAX31856) and the RTD converter MAX31865 on
// an SPI bus: the microcontroller samples the chip every 0.3 s against raw limits the
// host computes, and the host converts each reported raw value into degrees. Chip
// faults that come with a sample are logged and the sample is dropped.
//
// Readings arrive on the microcontroller's receive task; the callback runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::spi_temperature {

// The conversions and fault texts of one chip.
struct SensorOps {
  std::function<double(std::uint32_t raw)> calc_temp;
  std::function<std::uint32_t(double temp)> calc_adc;
  // The log lines of a fault code, in order.
  std::function<std::vector<std::string>(std::uint32_t fault)> fault_texts;
};
SensorOps Max6675Ops();
SensorOps Max31855Ops();
SensorOps Max31856Ops();
SensorOps Max31865Ops(double nominal_r, double reference_r);

// The chip's set-up bytes from its options (empty for the MAX6675 and MAX31855).
common::Result<bus::Bytes> SetupBytes(const configfile::ConfigWrapper& config, const std::string& chip);

class SensorBase final : public heaters::Sensor, public std::enable_shared_from_this<SensorBase> {
 public:
  static common::Result<std::shared_ptr<SensorBase>> New(const configfile::ConfigWrapper& config,
                                                         const std::string& chip);

  double GetReportTimeDelta() override { return 0.3; }
  void SetupCallback(heaters::TemperatureCallback callback) override;
  void SetupMinMax(double min_temp, double max_temp) override;
  std::uint32_t MinSampleValue() const { return min_sample_; }
  std::uint32_t MaxSampleValue() const { return max_sample_; }

  common::Status BuildConfig();
  void HandleResponse(const msgproto::Params& params);

 private:
  SensorBase() = default;

  std::string chip_;
  SensorOps ops_;
  bus::Bytes setup_;
  std::shared_ptr<bus::MCUSPI> spi_;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::uint64_t report_clock_ = 0;
  std::uint32_t min_sample_ = 0, max_sample_ = 0;
  std::mutex callback_mu_;  // the callback is set on the reactor and read on the receive task
  heaters::TemperatureCallback callback_;
};

// Registers the module "spi_temperature".
void Register();

}  // namespace zelto::extras::spi_temperature
