// The ADS131M02 and ADS131M04 converters ("ads131m02", "ads131m04") on SPI, of whose
// channels one feeds the load cell. The rate is the one nearest the requested rate that
// an oversampling ratio of the chip's clock gives. At every start the host stops a
// running stream, checks the chip's ID, resets it and checks its acknowledgement,
// programs MODE, CLOCK, GAIN1 and CFG (each read back) and checks STATUS. The board
// marks a failed read with an error code in the reading's top byte; such readings are
// counted, logged and left out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/hx71x/chip_sensor.h"

namespace zelto::extras::ads131m0x {

// The rate and oversampling ratio nearest `requested` for a chip clock, with or
// without global chop (`gc_delay` then counts); error text when none comes within half
// the request.
struct RateChoice {
  int osr = 0;
  double sps = 0;
};
common::Result<RateChoice> ChooseSampleRate(double clock_freq, double requested, bool global_chop, int gc_delay);

// Words padded to four and sent as three bytes each (high, low, 0).
std::vector<std::uint8_t> ConvertToSPIFrame(const std::vector<std::uint16_t>& words);

class ADS131M0X final : public hx71x::ChipSensor {
 public:
  static common::Result<std::shared_ptr<ADS131M0X>> NewADS131M02(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<ADS131M0X>> NewADS131M04(const configfile::ConfigWrapper& config);

  const std::string& GetSensorType() const { return sensor_type_; }
  double GetSamplesPerSecond() const { return sps_; }
  int Osr() const { return osr_; }
  std::string LookupSensorError(int code) const override;
  // The register values the set-up writes: MODE, CLOCK, GAIN1, CFG.
  std::uint16_t ClockRegister() const;
  std::uint16_t Gain1Register() const;
  std::uint16_t CfgRegister() const;
  // What the chip answers the first command after a reset.
  std::uint16_t ResetAcknowledgement() const { return static_cast<std::uint16_t>(0xFF20 | num_channels_); }

 private:
  ADS131M0X(std::string type, int channels)
      : ChipSensor("ads131m0x", type), sensor_type_(std::move(type)), num_channels_(channels) {}
  static common::Result<std::shared_ptr<ADS131M0X>> New(const configfile::ConfigWrapper& config,
                                                        const std::string& type, int channels);
  std::shared_ptr<chelper::CommandQueue> ConfigQueue() override { return spi_->GetCommandQueue(); }
  double SamplesPerSecond() const override { return sps_; }
  value::Value SampleRateStatus() const override { return sps_; }
  Reading CheckReading(std::int64_t reading) override;
  common::Status SetupChip() override;
  common::Status BuildConfigExtra() override;
  common::Status ResetChip(bool file_out);
  common::Status ProgramChip(bool file_out);
  common::Result<std::uint16_t> SendCommand16(std::uint16_t cmd, std::uint64_t clock);
  common::Result<std::uint16_t> ReadReg(int reg);
  void WriteReg(int reg, std::uint16_t value);

  std::string sensor_type_;
  int num_channels_ = 0;
  int sensor_id_ = 0;
  int channel_ = 0;
  double clock_freq_ = 0;
  int gain_ = 0;
  bool enable_global_chop_ = false;
  int gc_dly_ = 16;
  int osr_ = 0;
  double sps_ = 0;
  std::shared_ptr<bus::MCUSPI> spi_;
  std::string data_ready_pin_;
  std::map<int, std::string> sensor_error_;
};

using Constructor =
    std::function<common::Result<std::shared_ptr<ADS131M0X>>(const configfile::ConfigWrapper& config)>;
// "ads131m02" and "ads131m04".
std::map<std::string, Constructor> ADS131M0XSensorTypes();

}  // namespace zelto::extras::ads131m0x
