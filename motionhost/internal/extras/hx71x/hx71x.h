// The HX711 and HX717 load-cell converters ("hx711", "hx717"), read by the board over
// two pins (data out and serial clock). The board configures the chip itself from the
// gain-and-channel code; the host only starts and stops the stream. A reading the board
// marks as an error stops the batch there and restarts the chip, and so does the fifth
// batch in a row with new overflows.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "motionhost/internal/extras/hx71x/chip_sensor.h"

namespace zelto::extras::hx71x {

// The board's marks of a failed read.
inline constexpr std::int64_t kErrorReadingLow = -2147483648LL;
inline constexpr std::int64_t kErrorReadingHigh = 1073741824LL;

class HX71x final : public ChipSensor {
 public:
  static common::Result<std::shared_ptr<HX71x>> NewHX711(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<HX71x>> NewHX717(const configfile::ConfigWrapper& config);

  const std::string& GetSensorType() const { return sensor_type_; }
  int GetSamplesPerSecond() const { return sps_; }
  int GainChannel() const { return gain_channel_; }
  std::string LookupSensorError(int code) const override;
  common::Result<value::Value> ProcessBatch() override;

 private:
  using Table = std::map<std::string, std::string>;
  HX71x(std::string type) : ChipSensor("hx71x", type), sensor_type_(std::move(type)) {}
  static common::Result<std::shared_ptr<HX71x>> New(const configfile::ConfigWrapper& config, const std::string& type,
                                                    const Table& rates, const std::string& default_rate,
                                                    const Table& gains);
  std::shared_ptr<chelper::CommandQueue> ConfigQueue() override { return mcu_->AllocCommandQueue(); }
  double SamplesPerSecond() const override { return sps_; }
  value::Value SampleRateStatus() const override { return sps_; }
  Reading CheckReading(std::int64_t reading) override;
  void ResetCounters() override;

  std::string sensor_type_;
  int sps_ = 0;
  int gain_channel_ = 0;
  std::string dout_pin_, sclk_pin_;
  int consecutive_fail_ = 0;
};

using Constructor = std::function<common::Result<std::shared_ptr<HX71x>>(const configfile::ConfigWrapper& config)>;
// "hx711" and "hx717".
std::map<std::string, Constructor> HX71XSensorTypes();

// Reads the option as text (with `def`), looks it up in `table` and parses the value
// as a decimal integer; the choice and parse errors name the option and the section.
common::Result<int> ChoiceInt(const configfile::ConfigWrapper& config, const std::string& option,
                              const std::map<std::string, std::string>& table, const std::string& def);

}  // namespace zelto::extras::hx71x
