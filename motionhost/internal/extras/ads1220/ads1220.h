// The ADS1220 load-cell converter ("ads1220") on SPI, with a data-ready pin the board
// waits on. At every start the host resets the chip, checks its four configuration
// registers read zero, writes them (input, gain, rate and mode, reference) and reads
// them back, then starts conversions; the board streams the readings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/hx71x/chip_sensor.h"

namespace zelto::extras::ads1220 {

class ADS1220 final : public hx71x::ChipSensor {
 public:
  static common::Result<std::shared_ptr<ADS1220>> New(const configfile::ConfigWrapper& config);

  int GetSamplesPerSecond() const { return sps_; }
  bool IsTurbo() const { return is_turbo_; }
  std::string LookupSensorError(int) const override { return "Unknown ads1220 error"; }
  // The four register bytes the set-up writes.
  std::vector<std::uint8_t> RegisterBytes() const;

 private:
  ADS1220() : ChipSensor("ads1220", "ADS1220") {}
  std::shared_ptr<chelper::CommandQueue> ConfigQueue() override { return spi_->GetCommandQueue(); }
  double SamplesPerSecond() const override { return sps_; }
  value::Value SampleRateStatus() const override { return sps_; }
  Reading CheckReading(std::int64_t) override { return Reading::kKeep; }
  common::Status SetupChip() override;
  common::Status ResetChip();
  common::Result<std::vector<std::uint8_t>> ReadReg(int reg, int n);
  common::Status WriteReg(int reg, const std::vector<std::uint8_t>& bytes);

  int gain_ = 0;
  int sps_ = 0;
  bool is_turbo_ = false;
  int mux_ = 0;
  bool pga_bypass_ = false;
  int vref_ = 0;
  std::shared_ptr<bus::MCUSPI> spi_;
  std::string data_ready_pin_;
};

using Constructor = std::function<common::Result<std::shared_ptr<ADS1220>>(const configfile::ConfigWrapper& config)>;
// "ads1220".
std::map<std::string, Constructor> ADS1220SensorTypes();

// "[0xe, 0x94, 0x0]"
std::string Hexify(const std::vector<std::uint8_t>& bytes);

}  // namespace zelto::extras::ads1220
