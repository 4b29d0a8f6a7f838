/*
 * Drives character displays with lines of 16 or 20 columns, over six parallel pins, a shift
 * register on SPI, or SPI with packed 9-bit words. Drawing only changes the text and glyph buffers
 * in memory; Flush compares them with what was last sent and transmits the differing runs as an
 * address followed by data. The chip classes share this buffer logic and differ in how they frame
 * bytes for their wire. Init sends the setup instructions in time slots 0.1 s apart and then
 * flushes, so it has to come before ordinary drawing reaches the display. The factory functions
 * read the configuration and supply each chip with its wire and board clock.
 */
#include "motionhost/internal/extras/display/character.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/led/led.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::display {

namespace {

// The character code of "right_arrow" in the controllers' own character set.
constexpr std::uint8_t kRightArrow = 0x7E;
// A repeated entry-mode instruction changes nothing: it pads the 9-bit transfers.
constexpr unsigned kEntryModeNop = 0x006;

using InitGroups = std::vector<Bytes>;

// Each inner group gets a time slot of its own in Init, so an instruction the controller needs
// time to digest ends its group. Without protocol_init the leading groups that set up the transfer
// width are left out, and the controller must already be in four-bit mode.
InitGroups InitSequence(bool protocol_init) {
  if (protocol_init) return {{0x33}, {0x33}, {0x32}, {0x28, 0x28, 0x02}, {0x06, 0x0C}};
  return {{0x02}, {0x06, 0x0C}};
}

common::Result<int> LineLength(const configfile::ConfigWrapper& config) {
  static const configfile::ChoiceMap kChoices{{"16", "16"}, {"20", "20"}};
  auto v = config.GetChoice("line_length", kChoices, configfile::Default(std::string("20")));
  if (!v) return common::Fail(v.error());
  // GetChoice admits only "16" and "20", so anything that does not start with 16 is 20.
  return v->starts_with("16") ? 16 : 20;
}

// An SPI device whose chip select is `latch_pin`, and the wire that sends on it.
common::Result<std::pair<std::shared_ptr<bus::MCUSPI>, SpiWire>> LatchSpi(const configfile::ConfigWrapper& config) {
  auto spi = TRY(bus::NewMCUSPIFromConfig(config, 0, {bus::SPIPinOption("latch_pin"), bus::SPIDefaultSpeed(100000)}));
  // The wire holds its own reference to the SPI device, so the device lives as long as the chip
  // that owns the wire, even after the factory has returned.
  SpiWire wire = [spi](const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) {
    spi->SPISend(data, minclock, reqclock);
  };
  return std::make_pair(spi, std::move(wire));
}

}  // namespace

// Each text buffer covers two display lines: rows 0 and 2 in the first, rows 1 and 3 in the
// second. The 64 glyph bytes are eight slots of eight pixel rows. framebuffers_ keeps pointers to
// these members, so a copied or moved object would still point into the old one.
CharLcd::CharLcd(int line_length)
    : line_length_(line_length),
      text_{Bytes(static_cast<std::size_t>(2 * line_length), ' '), Bytes(static_cast<std::size_t>(2 * line_length), ' ')},
      glyphs_(64, 0) {
  // Set DDRAM address 0x00 and 0x40, set CGRAM address 0: the instruction addressing
  // offset 0 of each buffer.
  framebuffers_.emplace_back(&text_[0], 0x80);
  framebuffers_.emplace_back(&text_[1], 0xC0);
  framebuffers_.emplace_back(&glyphs_, 0x40);
}

// Blanks the text only. Glyph bitmaps stay, so an icon drawn again in the next frame needs no new
// upload.
void CharLcd::Clear() {
  for (auto& t : text_) std::fill(t.begin(), t.end(), ' ');
}

void CharLcd::Flush() {
  for (auto& fb : framebuffers_) {
    if (!fb.Changed()) continue;
    // The controller advances its address after every data byte, so one address instruction serves
    // a whole run. With 20 columns, a change at row 3, column 0 lies at offset 20 of the second
    // buffer and is addressed as 0xC0 + 20 = 0xD4.
    for (const led::ByteDiff& run : led::FindDiffs(*fb.data, fb.old, 4)) {
      Send({static_cast<std::uint8_t>(fb.id + run.pos)}, false);
      const auto begin = fb.data->begin() + run.pos;
      Send(Bytes(begin, begin + run.count), true);
    }
    // Must follow the sending: the copy is what the next Flush compares against.
    fb.UpdateOld();
  }
}

// Adds to the known icons and replaces those of the same name; glyphs without a 5x8 form are
// skipped.
void CharLcd::SetGlyphs(const GlyphMap& glyphs) {
  for (const auto& [name, g] : glyphs) {
    if (g.icon5x8) icons_[name] = *g.icon5x8;
  }
}

// Returns the number of columns used, 0 for an unknown name. Configured icons are looked up first,
// so one named "right_arrow" overrides the built-in character.
int CharLcd::WriteGlyph(int col, int row, std::string_view name) {
  if (auto it = icons_.find(name); it != icons_.end()) {
    const char code = static_cast<char>(it->second.slot);
    // The length is given explicitly because slot 0 yields character code 0, which would end a C
    // string.
    WriteText(col, row, std::string_view(&code, 1));
    // The slot has to be 0 to 7 to stay within the 64 bytes. Icons that share a slot replace each
    // other, also in cells already drawn with that code.
    std::copy(it->second.bits.begin(), it->second.bits.end(), glyphs_.begin() + 8 * it->second.slot);
    return 1;
  }
  if (name == "right_arrow") {
    const char code = static_cast<char>(kRightArrow);
    WriteText(col, row, std::string_view(&code, 1));
    return 1;
  }
  return 0;
}

void CharLcd::WriteText(int col, int row, std::string_view data) {
  if (col < 0) return;
  // Cuts the text at the right edge instead of wrapping: with 20 columns, five characters at
  // column 18 keep two.
  if (col + static_cast<int>(data.size()) > line_length_) {
    data = data.substr(0, static_cast<std::size_t>(std::max(0, line_length_ - std::min(col, line_length_))));
  }
  // Bit 0 of the row picks the buffer and bit 1 its second half, so row 2, column 3 is offset 23
  // of the first buffer when lines have 20 columns. Higher bits are ignored: row 4 lands on row 0.
  Bytes& buf = text_[static_cast<std::size_t>(row & 1)];
  const int offset = col + ((row & 2) ? line_length_ : 0);
  std::copy(data.begin(), data.end(), buf.begin() + offset);
}

HD44780::HD44780(int line_length, bool protocol_init, CmdWire wire, BoardClock clock)
    : CharLcd(line_length), protocol_init_(protocol_init), wire_(std::move(wire)), clock_(std::move(clock)) {}

common::Status HD44780::Init() {
  const double print_time = clock_.print_time_now();
  const InitGroups groups = InitSequence(protocol_init_);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // The slots are passed as the earliest send time, counted from a single reading of the clock;
    // the fifth group goes out no sooner than 0.4 s after it.
    wire_(false, groups[i], clock_.print_time_to_clock(print_time + 0.1 * static_cast<double>(i)), 0);
  }
  Flush();
  return common::Ok();
}

HD44780SPI::HD44780SPI(int line_length, bool protocol_init, SpiWire wire, BoardClock clock)
    : CharLcd(line_length), protocol_init_(protocol_init), wire_(std::move(wire)), clock_(std::move(clock)) {}

void HD44780SPI::SendAt(const Bytes& bytes, bool is_data, std::uint64_t minclock) {
  // The shift register carries D7..D4 in bits 7..4, E in bit 3 and RS in bit 1.
  constexpr std::uint8_t kData = 0x02, kEnable = 0x08;
  // Raises and lowers E around stable data, since the controller takes the nibble on the falling
  // edge. Each state is its own transfer. The instruction 0x28 becomes 0x20, 0x28, 0x20 and then
  // 0x80, 0x88, 0x80.
  auto nibble = [&](std::uint8_t b) {
    const auto mask = static_cast<std::uint8_t>((is_data ? kData : 0) | (b & 0xF0));
    wire_({mask}, minclock, 0);
    wire_({static_cast<std::uint8_t>(mask | kEnable)}, minclock, 0);
    wire_({mask}, minclock, 0);
  };
  for (std::uint8_t b : bytes) {
    nibble(b);
    // The high half goes first; the shift moves the low half to where D7..D4 are expected.
    nibble(static_cast<std::uint8_t>(b << 4));
  }
}

common::Status HD44780SPI::Init() {
  const double print_time = clock_.print_time_now();
  const InitGroups groups = InitSequence(protocol_init_);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SendAt(groups[i], false, clock_.print_time_to_clock(print_time + 0.1 * static_cast<double>(i)));
  }
  Flush();
  return common::Ok();
}

// Packs the values without gaps, highest bit first, and fills the last byte with zeros. The 9-bit
// values 0x141 and 0x006 give A0 81 80. One value that is too large fails the whole call.
common::Result<Bytes> EncodeBits(const std::vector<unsigned>& values, int width) {
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned v : values) {
    if (v >= (1U << width)) return common::Fail(errors::NewCommandError("Number %d does not fit in %d bits", v, width));
    acc = (acc << width) | v;
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits already written, so fewer than eight remain before the next value is
      // shifted in.
      acc &= (std::uint64_t{1} << bits) - 1;
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

AIP31068SPI::AIP31068SPI(int line_length, SpiWire wire, BoardClock clock)
    : CharLcd(line_length), wire_(std::move(wire)), clock_(std::move(clock)) {}

void AIP31068SPI::SendWords(const std::vector<unsigned>& words, std::uint64_t minclock) {
  for (std::size_t i = 0; i < words.size(); i += 8) {
    std::vector<unsigned> group(words.begin() + static_cast<std::ptrdiff_t>(i),
                                words.begin() + static_cast<std::ptrdiff_t>(std::min(i + 8, words.size())));
    // Eight 9-bit words fill exactly nine bytes, so no stray zero bits reach the controller. Three
    // words get five fillers; ten words make two transfers.
    group.resize(8, kEntryModeNop);
    // Words are at most 9 bits, so the packing cannot fail.
    if (auto packed = EncodeBits(group, 9)) wire_(*packed, minclock, 0);
  }
}

void AIP31068SPI::Send(const Bytes& bytes, bool is_data) {
  std::vector<unsigned> words;
  words.reserve(bytes.size());
  // The ninth bit tells data from instructions: the character 'A' is sent as 0x141, the
  // instruction 0x06 as 0x006.
  for (std::uint8_t b : bytes) words.push_back(is_data ? 0x100U + b : b);
  SendWords(words, 0);
}

common::Status AIP31068SPI::Init() {
  const double print_time = clock_.print_time_now();
  const unsigned init[] = {0x02, 0x06, 0x0C, 0x14, 0x28};
  for (std::size_t i = 0; i < std::size(init); ++i) {
    // Each instruction travels alone in a padded transfer, which gives it its own time slot.
    SendWords({init[i]}, clock_.print_time_to_clock(print_time + 0.1 * static_cast<double>(i)));
  }
  Flush();
  return common::Ok();
}

// ---- construction from a display section ----------------------------------------------

common::Result<std::shared_ptr<DisplayChip>> NewHD44780(const configfile::ConfigWrapper& config) {
  // The pin order here must match p[0] to p[5] in the configuration command. The delay of 40 µs is
  // converted to board ticks, for example 640 at 16 MHz.
  PinDriverSpec spec{
      {"rs_pin", "e_pin", "d4_pin", "d5_pin", "d6_pin", "d7_pin"},
      "hd44780 all pins must be on same mcu",
      [](int oid, const std::vector<std::string>& p, const std::function<std::uint64_t(double)>& ticks) {
        return common::Sprintf(
            "config_hd44780 oid=%d rs_pin=%s e_pin=%s d4_pin=%s d5_pin=%s d6_pin=%s d7_pin=%s delay_ticks=%d", oid, p[0],
            p[1], p[2], p[3], p[4], p[5], static_cast<long long>(ticks(0.00004)));
      },
      "hd44780_send_cmds oid=%c cmds=%*s",
      "hd44780_send_data oid=%c data=%*s"};
  PinDriver driver = TRY(BindPinDriver(config, spec));
  const int line_length = TRY(LineLength(config));
  const bool protocol_init = TRY(config.GetBoolean("hd44780_protocol_init", configfile::Default(true)));
  return std::shared_ptr<DisplayChip>(
      std::make_shared<HD44780>(line_length, protocol_init, std::move(driver.wire), std::move(driver.clock)));
}

common::Result<std::shared_ptr<DisplayChip>> NewHD44780SPI(const configfile::ConfigWrapper& config) {
  const bool protocol_init = TRY(config.GetBoolean("hd44780_protocol_init", configfile::Default(true)));
  auto [spi, wire] = TRY(LatchSpi(config));
  const int line_length = TRY(LineLength(config));
  // spi is still needed here for its board, while the wire, with its own reference, moves into the
  // chip.
  return std::shared_ptr<DisplayChip>(
      std::make_shared<HD44780SPI>(line_length, protocol_init, std::move(wire), BoardClock::Of(spi->GetMcu())));
}

common::Result<std::shared_ptr<DisplayChip>> NewAIP31068SPI(const configfile::ConfigWrapper& config) {
  auto [spi, wire] = TRY(LatchSpi(config));
  const int line_length = TRY(LineLength(config));
  return std::shared_ptr<DisplayChip>(
      std::make_shared<AIP31068SPI>(line_length, std::move(wire), BoardClock::Of(spi->GetMcu())));
}

}  // namespace zelto::extras::display
