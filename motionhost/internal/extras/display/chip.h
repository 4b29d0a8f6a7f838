// What the display object needs of an LCD chip driver (`DisplayChip`), the glyph forms
// that drivers show, and the pieces every driver shares: the host-side frame buffer
// that remembers what the device last received, the bit transposer for page-organised
// controllers, and the clock view of the driver's microcontroller.
//
// Drivers keep the screen in host memory. Each screen update clears it, redraws it and
// flushes; the flush sends only the runs that changed since the previous one, so a
// steady screen costs no bus traffic. Everything runs on the reactor thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::mcu {
class MCU;
}
namespace zelto::chelper {
class CommandQueue;
}
namespace zelto::serialhdl {
class CommandWrapper;
}

namespace zelto::extras::display {

using Bytes = std::vector<std::uint8_t>;

// Request clock of traffic without a deadline: later than any real clock, so the board
// sends it when nothing more urgent waits.
inline constexpr std::uint64_t kBackground = 0x7FFFFFFF00000000ULL;

// The bus of a driver: bytes, the minimum clock and the request clock.
using SpiWire = std::function<void(const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock)>;
// A board's own LCD driver: its two commands, instruction bytes or data bytes.
using CmdWire = std::function<void(bool is_data, const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock)>;

// A 16 x 16 icon: per pixel row from the top, `icon1` the left 8 pixels and `icon2` the
// right 8, most significant bit leftmost.
struct Glyph16x16 {
  std::array<std::uint8_t, 16> icon1{};
  std::array<std::uint8_t, 16> icon2{};
};

// A 5 x 8 character for a character LCD's character generator: `slot` is the
// character code 0..7 it occupies, `bits` one byte a row from the top, bit 4 leftmost.
struct Glyph5x8 {
  int slot = 0;
  std::array<std::uint8_t, 8> bits{};
};

// A named glyph in the forms it has (either may be missing).
struct Glyph {
  std::shared_ptr<const Glyph16x16> icon16x16;
  std::shared_ptr<const Glyph5x8> icon5x8;
};
using GlyphMap = std::map<std::string, Glyph, std::less<>>;

class DisplayChip {
 public:
  virtual ~DisplayChip() = default;
  // Blanks the host-side buffers (text to spaces, graphics to zero); sends nothing.
  virtual void Clear() = 0;
  // Sends what changed since the last flush.
  virtual void Flush() = 0;
  // (columns, rows) of character cells.
  virtual std::pair<int, int> GetDimensions() const = 0;
  // Initialises the device, then flushes; once, when the printer is ready.
  virtual common::Status Init() = 0;
  // Keeps the forms of `glyphs` the driver can show.
  virtual void SetGlyphs(const GlyphMap& glyphs) = 0;
  // Draws the named glyph; the columns it took (0: the driver has no such glyph).
  virtual int WriteGlyph(int col, int row, std::string_view name) = 0;
  // One 8 x 16 pixel cell from 16 row bytes; character LCDs ignore it.
  virtual void WriteGraphics(int col, int row, const Bytes& data) = 0;
  // Text bytes from the cell on; what passes the end of the line is dropped.
  virtual void WriteText(int col, int row, std::string_view data) = 0;
  // What the device's bus reports while it refuses the writes ("NACK"); empty while
  // they go through, and for a bus that reports nothing.
  virtual std::string BusError() const { return {}; }
};

// A driver buffer and the copy of what the device is believed to show. `data` points
// into the driver's own buffer; `old` starts as "~" everywhere, so the first flush
// sends everything. `id` is the driver's address of offset 0.
struct Framebuffer {
  Framebuffer(Bytes* live, int address) : data(live), old(live->size(), '~'), id(address) {}
  bool Changed() const { return *data != old; }
  void UpdateOld() { old = *data; }

  Bytes* data;
  Bytes old;
  int id;
};

// An 8 x 16 cell (16 row bytes, bit 7 leftmost; missing rows are blank) as two 8-byte
// column strips, top rows 0..7 and bottom rows 8..15, each byte one pixel column with
// the top row in bit 0: the layout of page-organised controllers.
std::pair<std::array<std::uint8_t, 8>, std::array<std::uint8_t, 8>> SwizzleBits(const Bytes& data);

// The clock of a driver's microcontroller: the print time now and print times as
// clocks. A print-time calculator's board runs on the host clock (microseconds), a
// board writing to a file on dummy time (print time 0).
struct BoardClock {
  std::function<double()> print_time_now;
  std::function<std::uint64_t(double)> print_time_to_clock;
  static BoardClock Of(mcu::MCU* mcu);
};

// A driver on the board's own LCD commands: its pins (options, all on one
// microcontroller, else the pin error `same_mcu_error`), the configuration command made
// from the object id, the pin names and the board's clock rate in the configuration
// phase, and the instruction and data commands looked up then on a queue of their own.
struct PinDriverSpec {
  std::vector<std::string> pin_options;
  std::string same_mcu_error;
  std::function<std::string(int oid, const std::vector<std::string>& pins,
                            const std::function<std::uint64_t(double)>& seconds_to_clock)>
      config_cmd;
  std::string cmds_format;
  std::string data_format;
};
struct PinDriver {
  CmdWire wire;
  BoardClock clock;
};
common::Result<PinDriver> BindPinDriver(const configfile::ConfigWrapper& config, const PinDriverSpec& spec);

// A pin of a bus device's microcontroller driven on the device's own command queue, so
// its changes keep their order with the device's transfers: a data/command line, a
// reset line or an enable line. The pin error "Pin %s must be on mcu %s" for a pin of
// another chip.
class BusPin {
 public:
  static common::Result<std::shared_ptr<BusPin>> New(const configfile::ConfigWrapper& config, const std::string& desc,
                                                     mcu::MCU* mcu, std::shared_ptr<chelper::CommandQueue> queue);
  // In the background, ahead of what is queued after it.
  void Set(bool value);
  // Low 0.1 s from now, high at 0.2 s and again at 0.3 s: a reset or enable pulse.
  void StartSequence();

 private:
  BusPin() = default;
  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<chelper::CommandQueue> queue_;
  std::string pin_;
  int oid_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> update_, timed_;
};

}  // namespace zelto::extras::display
