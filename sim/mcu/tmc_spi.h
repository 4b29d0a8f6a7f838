// The simulated board's TMC drivers on SPI buses: behind every chip select that no
// other chip answers on sits a daisy chain of drivers, as long as the messages sent to
// it. Messages of five bytes a driver are the 40-bit datagrams of the TMC2130, TMC5160
// and TMC2240 (the driver at position p of a chain of length L owns the five bytes at
// (L - p) * 5); messages of three bytes are the 20-bit datagrams of a TMC2660.
//
// A driver answers each datagram with its status byte and what the previous datagram
// selected (a read: that register; a write: the value written), as the chips do. Its register file starts at zero except the reset flag in
// GSTAT (cleared by a read on a TMC2130, by writing ones on later chips) and the
// chip version in IOIN; DRV_STATUS reports the current scale of the run
// current and, while the motor is stalled, the StallGuard flag and a zero load value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim::mcu {

struct TmcSpiChip {
  std::map<std::uint8_t, std::uint32_t> regs;
  std::uint32_t pending = 0;           // what the next reply carries
  std::uint32_t drv_status_fault = 0;  // bits ORed into DRV_STATUS (a test's fault)
  std::uint32_t version = 0x11;        // IOIN bits 31-24
  bool ignores_writes = false;         // a chip that never takes a write
  bool stalled = false;                // the motor is at a hard stop
  int writes = 0;

  std::uint32_t Read(std::uint8_t reg) const;
  void Write(std::uint8_t reg, std::uint32_t value);
  // Status byte: reset flag, StallGuard, standstill.
  std::uint8_t Status() const;
  // The level of the diagnostic output wired to `diag` (0 or 1) with the line's
  // pull-up: asserted while stalled when GCONF routes the stall there.
  int DiagLevel(int diag, int pull_up) const;

  // TMC2660: the reply to a 20-bit datagram and the registers it writes.
  std::uint32_t Datagram2660(std::uint32_t word);
};

// A driver's diagnostic pin as the board reads it: the motor stalls while the
// stepper stands at or below (or at or above) a stop position.
struct TmcStallBinding {
  std::string cs_pin;
  int position = 1;
  int diag = 1;  // the driver output wired to the pin: diag0 or diag1
  int stepper_oid = 0;
  std::int64_t stop = 0;
  bool at_or_below = true;
};

class TmcSpiChains {
 public:
  // The reply to a message on the chain behind `cs_pin`; nothing when the message is
  // no TMC message (its length fits neither datagram size).
  std::optional<std::vector<std::uint8_t>> Transfer(const std::string& cs_pin, const std::vector<std::uint8_t>& data);
  // The driver at `position` (from 1) of the chain behind `cs_pin`.
  TmcSpiChip& Chip(const std::string& cs_pin, int position);
  // "tmcspi query CS POS REG", "tmcspi fault CS POS BITS", "tmcspi deaf CS POS 0|1",
  // "tmcspi version CS POS V"; the stall binding is the board's (it needs a stepper).
  std::string Control(const std::vector<std::string>& words);

 private:
  std::map<std::string, std::vector<TmcSpiChip>> chains_;
};

}  // namespace sim::mcu
