// The simulated board's bus devices: TMC stepper drivers behind a bit-banged UART
// line (a register model per line and slave address, with the CRC and framing of the
// single-wire protocol), SPI buses with their chip selects, I2C devices, and LIS2DW/LIS3DH
// accelerometers on an SPI bus or an I2C device that stream samples through the
// bulk-sensor messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/msgproto/value.h"
#include "sim/mcu/i2c_chips.h"
#include "sim/mcu/tmc_spi.h"

namespace sim::mcu {

// One TMC driver on a UART line. Registers start at zero except GSTAT (the reset flag
// of a fresh power-up) and IOIN (the chip version); every valid write counts in IFCNT.
struct TmcChip {
  std::map<std::uint8_t, std::uint32_t> regs;
  std::uint32_t drv_status_fault = 0;  // bits ORed into DRV_STATUS (a test's fault)
  int writes = 0;
  int corrupt_replies = 0;  // the next replies get a flipped stop bit
  std::uint32_t Read(std::uint8_t reg) const;
  void Write(std::uint8_t reg, std::uint32_t value);
};

// A LIS2DW or LIS3DH chip: its registers and the raw counts it measures.
struct LisChip {
  bool lis3dh = false;
  std::map<std::uint8_t, std::uint8_t> regs;
  std::int16_t raw[3] = {0, 0, 2049};
  std::uint8_t Read(std::uint8_t reg) const;
};

class BusDevices {
 public:
  // A decoded response to send: its format and values.
  struct Reply {
    std::string format;
    std::vector<zelto::msgproto::Value> values;
  };
  using Replies = std::vector<Reply>;

  // Commands of the bus devices; nothing when `name` is not one of them. A run-time
  // command naming an oid of another kind gives the shutdown reason in `shutdown`.
  std::optional<Replies> Handle(const std::string& name, const zelto::msgproto::Params& p, std::uint64_t now,
                                std::string* shutdown);
  // The clock of the next streamed message, if any.
  std::optional<std::uint64_t> NextEvent() const;
  // The messages due at or before `now`, in clock order.
  Replies AdvanceTo(std::uint64_t now);
  // A board shutdown stops every stream; a reset forgets every object (the TMC
  // registers stay: the drivers keep their power).
  void Shutdown();
  void Reset();

  // Test access. A TMC driver by its line's receive pin and address.
  TmcChip& Tmc(const std::string& rx_pin, int addr) { return tmc_[{rx_pin, addr}]; }
  // The TMC drivers on the SPI chip selects (tmc_spi.h).
  TmcSpiChains& TmcSpi() { return tmc_spi_; }
  // The chips on the I2C buses (i2c_chips.h).
  sim::mcu::I2cChips& I2cChips() { return i2c_chips_; }
  // The address of an I2C device (-1 when there is none).
  int I2cAddress(int oid) const {
    auto it = i2cs_.find(oid);
    return it != i2cs_.end() ? it->second.address : -1;
  }
  // The chip select of an SPI device ("" when there is none).
  std::string SpiChipSelect(int oid) const {
    auto it = spis_.find(oid);
    return it == spis_.end() ? std::string() : it->second.cs_pin;
  }
  void SetAcceleration(std::int16_t x, std::int16_t y, std::int16_t z);
  std::string Control(const std::vector<std::string>& words);

 private:
  struct Uart {
    std::string rx_pin, tx_pin;
  };
  struct Spi {
    std::string cs_pin;
    int lis_oid = -1;  // the accelerometer on this bus
  };
  // An I2C device answers only when an accelerometer sits behind it; otherwise every
  // transfer reports "NACK".
  struct I2c {
    int address = -1;
    int lis_oid = -1;
  };
  struct Lis {
    int bus_oid = -1;
    LisChip chip;
    std::uint32_t rest_ticks = 0;
    std::uint64_t start_clock = 0;     // clock of sample 0 of the running stream
    std::uint64_t samples_sent = 0;    // records sent since the stream started
    std::uint16_t sequence = 0;        // of the next bulk message
    double ticks_per_sample = 0;
  };
  std::optional<std::uint64_t> NextMessageClock(const Lis& l) const;
  Reply UartTransfer(const Uart& u, int oid, const std::vector<std::uint8_t>& write, int read);

  double freq_ = 16000000.;
  std::map<int, Uart> uarts_;
  std::map<int, Spi> spis_;
  std::map<int, I2c> i2cs_;
  std::map<int, Lis> lis_;
  std::map<std::pair<std::string, int>, TmcChip> tmc_;
  TmcSpiChains tmc_spi_;
  sim::mcu::I2cChips i2c_chips_;
  std::int16_t accel_[3] = {0, 0, 2049};

 public:
  void SetFrequency(double f) { freq_ = f; }
};

// The single-wire TMC datagram layer as the chip sees it.
std::uint8_t TmcCrc8(const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> TmcFrame(const std::vector<std::uint8_t>& bytes);
// The bytes of a framed stream, or nothing when a start or stop bit is wrong.
std::optional<std::vector<std::uint8_t>> TmcUnframe(const std::vector<std::uint8_t>& bits, std::size_t count);

}  // namespace sim::mcu
