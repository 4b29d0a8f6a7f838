// Graphic LCD drivers with page-organised pixel memory ("uc1701", "ssd1306", "sh1106"):
// 8 pages of one byte per pixel column (top row in bit 0), into which text is rendered
// with the built-in 8 x 16 font, 16 x 16 icons are copied and pixel cells are drawn by
// exclusive-or. The SH1106 has 132 columns and shows the image from a column offset.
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

// A controller's bus: instruction or data bytes, sent in the background.
using PageIo = std::function<void(const Bytes& bytes, bool is_data)>;
// The error the bus keeps while it refuses writes (empty: none).
using BusErrorFn = std::function<std::string()>;

class PageLcd final : public DisplayChip {
 public:
  // `init` sends the controller's initialisation through the bus (after the reset line,
  // when there is one); the flush of the whole memory follows.
  PageLcd(PageIo io, int columns, int x_offset, std::function<void(const PageIo&)> init,
          BusErrorFn bus_error = nullptr);

  void Clear() override;
  void Flush() override;
  std::pair<int, int> GetDimensions() const override { return {16, 4}; }
  common::Status Init() override;
  void SetGlyphs(const GlyphMap& glyphs) override;
  int WriteGlyph(int col, int row, std::string_view name) override;
  void WriteGraphics(int col, int row, const Bytes& data) override;
  void WriteText(int col, int row, std::string_view data) override;
  std::string BusError() const override { return bus_error_ ? bus_error_() : std::string(); }

  const Bytes& Page(int page) const { return vram_[static_cast<std::size_t>(page)]; }

 private:
  struct Strips {
    std::array<std::uint8_t, 16> top{}, bot{};
  };
  PageIo io_;
  int columns_;
  int x_offset_;
  std::function<void(const PageIo&)> init_;
  BusErrorFn bus_error_;
  std::array<Bytes, 8> vram_;
  std::vector<Framebuffer> frames_;
  std::map<std::string, Strips, std::less<>> icons_;
};

// The initialisation of a UC1701 with `contrast`, and of an SSD1306/SH1106.
Bytes UC1701InitCommands(int contrast);
Bytes SSD1306InitCommands(int contrast, int vcomh, bool invert);

common::Result<std::shared_ptr<DisplayChip>> NewUC1701(const configfile::ConfigWrapper& config);
common::Result<std::shared_ptr<DisplayChip>> NewSSD1306(const configfile::ConfigWrapper& config);
common::Result<std::shared_ptr<DisplayChip>> NewSH1106(const configfile::ConfigWrapper& config);

const std::array<std::uint8_t, 4096>& Font8x16();

}  // namespace zelto::extras::display
