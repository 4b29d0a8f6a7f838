// Graphic LCD drivers of the ST7920 family ("st7920" on the board's three-pin driver,
// "emulated_st7920" as its serial protocol on a software SPI bus plus an enable pin):
// 128 x 64 pixels seen as 16 x 4 cells of 8 x 16. The controller shows text in its own
// character layer (16 x 4, row 0 at word 0x00, row 1 at 0x10, row 2 at 0x08, row 3 at
// 0x18), four 16 x 16 user characters, and a graphics layer for icons, the degree sign
// and pixel cells. Changed runs go out widened to the controller's 16-bit words.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/display/chip.h"

namespace zelto::extras::display {

class ST7920Base : public DisplayChip {
 public:
  void Clear() override;
  void Flush() override;
  std::pair<int, int> GetDimensions() const override { return {16, 4}; }
  common::Status Init() override;
  void SetGlyphs(const GlyphMap& glyphs) override;
  int WriteGlyph(int col, int row, std::string_view name) override;
  void WriteGraphics(int col, int row, const Bytes& data) override;
  void WriteText(int col, int row, std::string_view data) override;

  const Bytes& TextBuffer() const { return text_; }
  const Bytes& GlyphBuffer() const { return glyphs_; }
  const Bytes& GraphicsRow(int row) const { return graphics_[static_cast<std::size_t>(row)]; }

 protected:
  ST7920Base();
  // Instruction bytes in the basic or the extended set, or data bytes.
  virtual void Send(const Bytes& bytes, bool is_data, bool is_extended) = 0;
  // The instruction-set switch a concrete driver puts before instructions: 0x26 into the
  // extended set, 0x22 back to the basic one, nothing when the set is already right.
  Bytes WithSetSwitch(const Bytes& cmds, bool is_extended);

 private:
  void DrawCell(int col, int row, const std::uint8_t* data);
  struct CachedGlyph {
    std::string base_name;
    Bytes text;
  };
  void CacheGlyph(const std::string& name, const std::string& base, int id);

  Bytes text_;
  Bytes glyphs_;
  std::array<Bytes, 32> graphics_;
  std::vector<Framebuffer> framebuffers_;
  std::map<std::string, Glyph16x16, std::less<>> icons_;
  std::map<std::string, CachedGlyph, std::less<>> cached_;
  bool is_extended_ = false;
};

// The board's ST7920 driver: two commands, instructions and data.
class ST7920 final : public ST7920Base {
 public:
  explicit ST7920(CmdWire wire) : wire_(std::move(wire)) {}

 private:
  void Send(const Bytes& bytes, bool is_data, bool is_extended) override;
  CmdWire wire_;
};

// The serial protocol on SPI: a sync byte (0xFA data, 0xF8 instructions), then each
// byte as its high and low nibble in the top bits of two bytes. The first transfer
// ever is preceded by the enable pin's start sequence.
class EmulatedST7920 final : public ST7920Base {
 public:
  EmulatedST7920(SpiWire wire, std::function<void()> enable) : wire_(std::move(wire)), enable_(std::move(enable)) {}

 private:
  void Send(const Bytes& bytes, bool is_data, bool is_extended) override;
  SpiWire wire_;
  std::function<void()> enable_;
};

common::Result<std::shared_ptr<DisplayChip>> NewST7920(const configfile::ConfigWrapper& config);
common::Result<std::shared_ptr<DisplayChip>> NewEmulatedST7920(const configfile::ConfigWrapper& config);

// The 16 pixel rows of the degree sign in an 8 x 16 cell: character 0xF8 of the font.
const std::array<std::uint8_t, 16>& DegreeSign();

}  // namespace zelto::extras::display
