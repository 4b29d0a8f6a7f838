/*
 * Draws text, icons and pixel cells into eight in-memory pages and sends the controller only the
 * runs that differ from what was last sent. Cells are 8 x 16 pixels, so row r covers pages 2r and
 * 2r + 1, and the drawing methods touch memory alone until Flush compares and transmits. The
 * factories read the config, build an SPI or I2C transport, and give PageLcd a closure that pulses
 * the reset line and sends the setup bytes. Init runs that closure before its first Flush, because
 * page data must reach a controller that is already set up.
 */
#include "motionhost/internal/extras/display/page_lcd.h"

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

using configfile::Default;

// The font's two strips per character, transposed once.
const std::array<std::pair<std::array<std::uint8_t, 8>, std::array<std::uint8_t, 8>>, 256>& FontStrips() {
  // Built on the first call and shared by all displays afterwards. Character c occupies font bytes
  // 16c to 16c + 15, so 'A' (65) starts at byte 1040.
  static const auto strips = [] {
    std::array<std::pair<std::array<std::uint8_t, 8>, std::array<std::uint8_t, 8>>, 256> out{};
    const auto& font = Font8x16();
    for (std::size_t c = 0; c < 256; ++c) out[c] = SwizzleBits(Bytes(font.begin() + 16 * c, font.begin() + 16 * c + 16));
    return out;
  }();
  return strips;
}

// Carries the MCU and command queue beside the write function so that ResetLine can put its pin on
// the same queue as the bus. A null bus_error makes BusError report an empty string.
struct Transport {
  PageIo io;
  mcu::MCU* mcu = nullptr;
  bus::QueuePtr queue;
  BusErrorFn bus_error;
};

common::Result<Transport> Spi4Wire(const configfile::ConfigWrapper& config, const std::string& dc_option) {
  auto spi = TRY(bus::NewMCUSPIFromConfig(config, 0, {bus::SPIDefaultSpeed(10000000)}));
  const std::string dc_desc = TRY(config.Get(dc_option));
  auto dc = TRY(BusPin::New(config, dc_desc, spi->GetMcu(), spi->GetCommandQueue()));
  // The pin level tells the controller how to read the bytes, so it has to be set before each
  // transfer. The pin is created on the SPI device's own queue for the sake of that order.
  PageIo io = [spi, dc](const Bytes& bytes, bool is_data) {
    dc->Set(is_data);
    spi->SPISend(bytes, 0, kBackground);
  };
  return Transport{std::move(io), spi->GetMcu(), spi->GetCommandQueue(), nullptr};
}

common::Result<Transport> I2CIo(const configfile::ConfigWrapper& config, int default_addr) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(
      config, {bus::I2CDefaultAddr(default_addr), bus::I2CDefaultSpeed(400000), bus::I2CAsyncWriteOnly()}));
  PageIo io = [i2c](const Bytes& bytes, bool is_data) {
    Bytes out;
    out.reserve(bytes.size() + 1);
    // I2C has no data/command pin, so a leading control byte does its job: 0x40 before pixel data,
    // 0x00 before instructions.
    out.push_back(is_data ? 0x40 : 0x00);
    out.insert(out.end(), bytes.begin(), bytes.end());
    i2c->I2CWriteNoack(out, 0, kBackground);
  };
  // The writes are not waited for: a display that stops answering is known only from
  // the refusals the bus keeps.
  return Transport{std::move(io), i2c->GetMcu(), i2c->GetCommandQueue(), [i2c] { return i2c->AsyncWriteError(); }};
}

// The optional reset line on the bus device's queue: its pulse runs before the init.
common::Result<std::function<void()>> ResetLine(const configfile::ConfigWrapper& config, const std::string& option,
                                                const Transport& t) {
  const std::string desc = TRY(config.Get(option, Default("")));
  // An unset option yields a callable that does nothing, so the init closures can call it without
  // a test.
  if (desc.empty()) return std::function<void()>([] {});
  auto pin = TRY(BusPin::New(config, desc, t.mcu, t.queue));
  return std::function<void()>([pin] { pin->StartSequence(); });
}

common::Result<std::shared_ptr<DisplayChip>> NewSSD1306With(const configfile::ConfigWrapper& config, int columns,
                                                            int x_offset) {
  const std::string cs = TRY(config.Get("cs_pin", Default("")));
  // The presence of cs_pin picks the bus: SPI when it is set, otherwise I2C with default address
  // 60 (0x3C). The transport comes before the reset line, which needs its MCU and queue.
  Transport t = cs.empty() ? TRY(I2CIo(config, 60)) : TRY(Spi4Wire(config, "dc_pin"));
  auto reset = TRY(ResetLine(config, "reset_pin", t));
  const int contrast = TRY(config.GetInt("contrast", Default(239), configfile::Min(0), configfile::Max(255)));
  const int vcomh = TRY(config.GetInt("vcomh", Default(0), configfile::Min(0), configfile::Max(63)));
  const bool invert = TRY(config.GetBoolean("invert", Default(false)));
  const Bytes init = SSD1306InitCommands(contrast, vcomh, invert);
  return std::shared_ptr<DisplayChip>(
      std::make_shared<PageLcd>(
          std::move(t.io), columns, x_offset,
          [reset, init](const PageIo& io) {
            // The reset must precede the setup bytes, as it would wipe them. The bus arrives as a
            // parameter because t.io has been moved into the PageLcd.
            reset();
            io(init, false);
          },
          std::move(t.bus_error)));
}

}  // namespace

PageLcd::PageLcd(PageIo io, int columns, int x_offset, std::function<void(const PageIo&)> init, BusErrorFn bus_error)
    : io_(std::move(io)), columns_(columns), x_offset_(x_offset), init_(std::move(init)),
      bus_error_(std::move(bus_error)) {
  for (std::size_t p = 0; p < vram_.size(); ++p) {
    vram_[p].assign(static_cast<std::size_t>(columns), 0);
    // Each frame keeps a pointer to its page in vram_, so the pages must stay at their addresses
    // for as long as the frames are used.
    frames_.emplace_back(&vram_[p], static_cast<int>(p));
  }
}

void PageLcd::Clear() {
  for (auto& page : vram_) std::fill(page.begin(), page.end(), 0);
}

void PageLcd::Flush() {
  for (auto& fb : frames_) {
    if (!fb.Changed()) continue;
    for (const led::ByteDiff& run : led::FindDiffs(*fb.data, fb.old, 5)) {
      // Page address, then the column address's high and low nibble.
      io_({static_cast<std::uint8_t>(0xB0 | (fb.id & 0x0F)), static_cast<std::uint8_t>(0x10 | ((run.pos >> 4) & 0x0F)),
           static_cast<std::uint8_t>(run.pos & 0x0F)},
          false);
      // One address instruction is enough for the whole run, as the controller advances its column
      // after each data byte. A run at 0x20 on page 2 is addressed as 0xB2, 0x12, 0x00.
      const auto begin = fb.data->begin() + run.pos;
      io_(Bytes(begin, begin + run.count), true);
    }
    // Records the page as sent; without this the next flush would send the same runs again.
    fb.UpdateOld();
  }
}

common::Status PageLcd::Init() {
  init_(io_);
  // Sends all pages, blank ones included, since the controller's memory may hold anything at
  // power-up.
  Flush();
  return common::Ok();
}

void PageLcd::WriteText(int col, int row, std::string_view data) {
  if (row < 0 || 2 * row + 1 >= 8 || col < 0) return;
  // Cuts text at the 16th cell: "abc" at column 14 keeps "ab". The inner min keeps the length from
  // going negative when col is beyond 16, leaving an empty string.
  if (col + static_cast<int>(data.size()) > 16) data = data.substr(0, static_cast<std::size_t>(16 - std::min(col, 16)));
  int px = x_offset_ + 8 * col;
  const auto& strips = FontStrips();
  for (char ch : data) {
    // A character is drawn whole or not at all. With offset 3, column 15 starts at pixel 123 and
    // ends before 131, which fits 132 columns.
    if (px >= 0 && px + 8 <= columns_) {
      // The cast keeps codes from 0x80 up, such as 0xF8, from becoming negative indexes where char
      // is signed.
      const auto& [top, bot] = strips[static_cast<unsigned char>(ch)];
      std::copy(top.begin(), top.end(), vram_[static_cast<std::size_t>(2 * row)].begin() + px);
      std::copy(bot.begin(), bot.end(), vram_[static_cast<std::size_t>(2 * row + 1)].begin() + px);
    }
    px += 8;
  }
}

void PageLcd::WriteGraphics(int col, int row, const Bytes& data) {
  if (col < 0 || row < 0 || col >= 16 || row >= 4 || data.size() != 16) return;
  const auto [top, bot] = SwizzleBits(data);
  for (int i = 0; i < 8; ++i) {
    const int px = x_offset_ + 8 * col + i;
    if (px < 0 || px >= columns_) continue;
    // Exclusive-or inverts whatever is already there, so drawing the same cell twice restores it.
    // Callers must therefore clear or redraw the background before repeating a frame.
    vram_[static_cast<std::size_t>(2 * row)][static_cast<std::size_t>(px)] ^= top[static_cast<std::size_t>(i)];
    vram_[static_cast<std::size_t>(2 * row + 1)][static_cast<std::size_t>(px)] ^= bot[static_cast<std::size_t>(i)];
  }
}

void PageLcd::SetGlyphs(const GlyphMap& glyphs) {
  for (const auto& [name, g] : glyphs) {
    // Glyphs without a 16 x 16 icon are skipped, and a repeated name replaces the earlier icon.
    // icon1 becomes the left eight columns, icon2 the right eight.
    if (!g.icon16x16) continue;
    const auto [t1, b1] = SwizzleBits(Bytes(g.icon16x16->icon1.begin(), g.icon16x16->icon1.end()));
    const auto [t2, b2] = SwizzleBits(Bytes(g.icon16x16->icon2.begin(), g.icon16x16->icon2.end()));
    Strips s;
    std::copy(t1.begin(), t1.end(), s.top.begin());
    std::copy(t2.begin(), t2.end(), s.top.begin() + 8);
    std::copy(b1.begin(), b1.end(), s.bot.begin());
    std::copy(b2.begin(), b2.end(), s.bot.begin() + 8);
    icons_[name] = s;
  }
}

int PageLcd::WriteGlyph(int col, int row, std::string_view name) {
  // An icon needs two cells, so at column 15 the name falls through to the single-cell characters
  // below: "degrees" still draws there, other icon names return 0.
  if (auto it = icons_.find(name); it != icons_.end() && col < 15) {
    const int px = x_offset_ + 8 * col;
    if (row >= 0 && 2 * row + 1 < 8 && px >= 0 && px + 16 <= columns_) {
      std::copy(it->second.top.begin(), it->second.top.end(), vram_[static_cast<std::size_t>(2 * row)].begin() + px);
      std::copy(it->second.bot.begin(), it->second.bot.end(), vram_[static_cast<std::size_t>(2 * row + 1)].begin() + px);
    }
    // The result is the width in cells, and stays 2 even if the bounds test above kept the icon
    // from being drawn.
    return 2;
  }
  char code = 0;
  if (name == "right_arrow") {
    code = 0x1A;
  } else if (name == "degrees") {
    code = static_cast<char>(0xF8);
  } else {
    return 0;
  }
  WriteText(col, row, std::string_view(&code, 1));
  return 1;
}

// The contrast is the byte after 0x81, at index 12. NewUC1701 limits it to 0..63, so the narrowing
// loses nothing.
Bytes UC1701InitCommands(int contrast) {
  return {0xE2, 0x40, 0xA0, 0xC8, 0xA2, 0x2C, 0x2E, 0x2F, 0xF8, 0x00, 0x23, 0x81,
          static_cast<std::uint8_t>(contrast), 0xAC, 0x00, 0xA6, 0xAF};
}

// Contrast, vcomh and the invert choice land at indexes 17, 21 and 24; the other bytes are fixed.
// The config limits of 255 and 63 keep both numbers within a byte.
Bytes SSD1306InitCommands(int contrast, int vcomh, bool invert) {
  return {0xAE, 0xD5, 0x80, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x02, 0xA1, 0xC8, 0xDA, 0x12, 0x81,
          static_cast<std::uint8_t>(contrast), 0xD9, 0xA1, 0xDB, static_cast<std::uint8_t>(vcomh), 0x2E, 0xA4,
          static_cast<std::uint8_t>(invert ? 0xA7 : 0xA6), 0xAF};
}

common::Result<std::shared_ptr<DisplayChip>> NewUC1701(const configfile::ConfigWrapper& config) {
  Transport t = TRY(Spi4Wire(config, "a0_pin"));
  const int contrast = TRY(config.GetInt("contrast", Default(40), configfile::Min(0), configfile::Max(63)));
  auto reset = TRY(ResetLine(config, "rst_pin", t));
  return std::shared_ptr<DisplayChip>(std::make_shared<PageLcd>(std::move(t.io), 128, 0, [reset, contrast](const PageIo& io) {
    reset();
    io(UC1701InitCommands(contrast), false);
    io({0xA5}, false);
    io({0xA4}, false);
  }));
}

common::Result<std::shared_ptr<DisplayChip>> NewSSD1306(const configfile::ConfigWrapper& config) {
  return NewSSD1306With(config, 128, 0);
}

common::Result<std::shared_ptr<DisplayChip>> NewSH1106(const configfile::ConfigWrapper& config) {
  // The image is 128 pixels wide, so even the largest offset ends at 3 + 128 = 131, inside the 132
  // columns.
  const int x_offset = TRY(config.GetInt("x_offset", Default(0), configfile::Min(0), configfile::Max(3)));
  return NewSSD1306With(config, 132, x_offset);
}

}  // namespace zelto::extras::display
