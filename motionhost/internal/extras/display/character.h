// Character LCD drivers: 4 rows of 16 or 20 columns with eight user characters (5 x 8),
// over the board's parallel-pin driver ("hd44780"), a shift register on SPI
// ("hd44780_spi") or 9-bit words on SPI ("aip31068_spi").
//
// The controller's display memory holds row 0 then row 2 from address 0x00 and row 1
// then row 3 from 0x40; the driver mirrors that in two text buffers and keeps the 64
// bytes of the character generator in a third. Glyphs are user characters: drawing one
// writes its code and its bitmap, so glyphs sharing a slot replace each other.
#pragma once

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
#include "motionhost/internal/extras/display/chip.h"

namespace zelto::extras::display {

class CharLcd : public DisplayChip {
 public:
  void Clear() override;
  void Flush() override;
  std::pair<int, int> GetDimensions() const override { return {line_length_, 4}; }
  void SetGlyphs(const GlyphMap& glyphs) override;
  int WriteGlyph(int col, int row, std::string_view name) override;
  void WriteGraphics(int, int, const Bytes&) override {}
  void WriteText(int col, int row, std::string_view data) override;

  // Rows 0 and 2 (index 0) or rows 1 and 3 (index 1), as the controller holds them.
  const Bytes& TextBuffer(int index) const { return text_[static_cast<std::size_t>(index)]; }
  const Bytes& GlyphBuffer() const { return glyphs_; }

 protected:
  explicit CharLcd(int line_length);
  // Flush traffic: at no minimum clock, in the background.
  virtual void Send(const Bytes& bytes, bool is_data) = 0;

 private:
  int line_length_;
  std::array<Bytes, 2> text_;
  Bytes glyphs_;
  std::vector<Framebuffer> framebuffers_;
  std::map<std::string, Glyph5x8, std::less<>> icons_;
};

class HD44780 final : public CharLcd {
 public:
  HD44780(int line_length, bool protocol_init, CmdWire wire, BoardClock clock);
  common::Status Init() override;

 private:
  void Send(const Bytes& bytes, bool is_data) override { wire_(is_data, bytes, 0, kBackground); }
  bool protocol_init_;
  CmdWire wire_;
  BoardClock clock_;
};

class HD44780SPI final : public CharLcd {
 public:
  HD44780SPI(int line_length, bool protocol_init, SpiWire wire, BoardClock clock);
  common::Status Init() override;

 private:
  void Send(const Bytes& bytes, bool is_data) override { SendAt(bytes, is_data, 0); }
  // Each byte as two nibbles, high first, each latched by a pulse of the enable bit.
  void SendAt(const Bytes& bytes, bool is_data, std::uint64_t minclock);
  bool protocol_init_;
  SpiWire wire_;
  BoardClock clock_;
};

class AIP31068SPI final : public CharLcd {
 public:
  AIP31068SPI(int line_length, SpiWire wire, BoardClock clock);
  common::Status Init() override;

 private:
  void Send(const Bytes& bytes, bool is_data) override;
  // Nine-bit words (bit 8 set for data), eight to a transfer.
  void SendWords(const std::vector<unsigned>& words, std::uint64_t minclock);
  SpiWire wire_;
  BoardClock clock_;
};

// `values` packed most significant bit first, `width` bits each, the last byte padded
// with zero bits. A value of `width` bits or more is the error
// "Number %d does not fit in %d bits".
common::Result<Bytes> EncodeBits(const std::vector<unsigned>& values, int width);

// The driver of a display section, by its lcd_type.
common::Result<std::shared_ptr<DisplayChip>> NewHD44780(const configfile::ConfigWrapper& config);
common::Result<std::shared_ptr<DisplayChip>> NewHD44780SPI(const configfile::ConfigWrapper& config);
common::Result<std::shared_ptr<DisplayChip>> NewAIP31068SPI(const configfile::ConfigWrapper& config);

}  // namespace zelto::extras::display
