// The sensor type "DS18B20": one-wire thermometers that a microcontroller reads. The
// host configures the microcontroller once with the sensor's serial number and a
// periodic query with a range check; each response carries one reading in thousandths
// of a degree.
//
// Threads: responses arrive on the microcontroller's receive thread, which calls the
// owner's callback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"

namespace zelto::ds18b20 {

inline constexpr const char* kResponseFormat = "ds18b20_result oid=%c next_clock=%u value=%i fault=%u";

class DS18B20 final : public heaters::Sensor, public std::enable_shared_from_this<DS18B20> {
 public:
  static common::Result<std::shared_ptr<DS18B20>> New(const configfile::ConfigWrapper& config);

  double GetReportTimeDelta() override { return reportTime_; }
  void SetupCallback(heaters::TemperatureCallback callback) override;
  // The limits go into the query command, so they are set before the microcontroller
  // is configured.
  void SetupMinMax(double min_temp, double max_temp) override {
    minTemp_ = min_temp;
    maxTemp_ = max_temp;
  }
  void HandleResponse(const msgproto::Params& params);
  common::Status BuildConfig();

 private:
  DS18B20() = default;

  std::string sensorID_;
  double minTemp_ = 0., maxTemp_ = 0.;
  std::uint64_t reportClock_ = 0;
  double reportTime_ = 3.0;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::mutex callbackMu_;
  heaters::TemperatureCallback callback_;
};

// Registers the module "ds18b20".
void Register();

}  // namespace zelto::ds18b20
