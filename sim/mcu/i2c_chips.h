// The simulated board's I2C chips, by address: an SX1509 expander, temperature sensors
// (LM75, BME280/BMP280, AHT10/AHT20, HTU21D/Si7021, SHT3x) that answer their
// identifier, reset and conversion commands with a temperature a test sets, and a
// recorder that accepts anything (the potentiometers and DACs). Every write is kept.
// An address without a chip answers every transfer with a NACK.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::mcu {

class I2cChip {
 public:
  virtual ~I2cChip() = default;
  // The bytes read after `write`; the transfer is acknowledged.
  virtual std::vector<std::uint8_t> Transfer(const std::vector<std::uint8_t>& write, std::size_t read_len) = 0;
  double temp = 25.;
  double humidity = 50.;
  int busy = 0;  // conversions still reported busy (AHT)
  std::vector<std::vector<std::uint8_t>> writes;
};

class I2cChips {
 public:
  // The response of a transfer, or nothing for a NACK.
  std::optional<std::vector<std::uint8_t>> Transfer(int address, const std::vector<std::uint8_t>& write,
                                                    std::size_t read_len);
  // "i2c add ADDR KIND", "i2c temp ADDR C", "i2c humidity ADDR %", "i2c fail ADDR N",
  // "i2c busy ADDR N", "i2c writes ADDR".
  std::string Control(const std::vector<std::string>& words);
  const I2cChip* Find(int address) const;  // null without a chip

 private:
  std::map<int, std::unique_ptr<I2cChip>> chips_;
  std::map<int, int> failures_;  // transfers still to NACK
};

}  // namespace sim::mcu
