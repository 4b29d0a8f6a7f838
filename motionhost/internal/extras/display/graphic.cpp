/*
 * Drives ST7920 displays, real ones over three pins and emulated ones over software SPI, from
 * copies of the controller's memory. Write calls change just the copies for text, glyphs and
 * graphics; Flush compares these with what was sent last and passes the differences to the
 * subclass's Send, which frames them for its wire. The instruction set in use is tracked as shared
 * state, so command bytes must go out in the order they were prepared. SetGlyphs has to run before
 * WriteGlyph can draw icons.
 */
#include "motionhost/internal/extras/display/graphic.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/display/page_lcd.h"
#include "motionhost/internal/extras/led/led.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::display {

namespace {

constexpr std::uint8_t kRightArrow = 0x1A;
constexpr std::size_t kDegreeSign = 0xF8;
// The text memory holds the screen rows in the order 0, 2, 1, 3, with 16 bytes each, so row 1
// starts at byte 32.
constexpr int kTextRowOffset[4] = {0, 32, 16, 48};

}  // namespace

const std::array<std::uint8_t, 16>& DegreeSign() {
  static const std::array<std::uint8_t, 16> rows = [] {
    std::array<std::uint8_t, 16> out{};
    const auto& font = Font8x16();
    // Each character takes 16 bytes of the font, so this one starts at byte 16 * 0xF8 = 3968.
    std::copy_n(font.begin() + 16 * kDegreeSign, out.size(), out.begin());
    return out;
  }();
  return rows;
}

// framebuffers_ points at this object's own members, so a copied or moved object would refer to
// the old one's buffers. Text and glyphs come before the graphics rows, which groups the commands
// by instruction set and keeps switches to at most two in a flush.
ST7920Base::ST7920Base() : text_(64, ' '), glyphs_(128, 0) {
  framebuffers_.emplace_back(&text_, 0x80);
  framebuffers_.emplace_back(&glyphs_, 0x40);
  for (std::size_t r = 0; r < graphics_.size(); ++r) {
    graphics_[r].assign(32, 0);
    framebuffers_.emplace_back(&graphics_[r], static_cast<int>(r));
  }
}

// Puts a switch byte ahead of the commands only when the set changes. The new state is recorded at
// once, so the result must really be sent, or the next commands would be read in the wrong set.
Bytes ST7920Base::WithSetSwitch(const Bytes& cmds, bool is_extended) {
  if (is_extended == is_extended_) return cmds;
  is_extended_ = is_extended;
  Bytes out;
  out.reserve(cmds.size() + 1);
  out.push_back(is_extended ? 0x26 : 0x22);
  out.insert(out.end(), cmds.begin(), cmds.end());
  return out;
}

// The glyph memory is kept, because SetGlyphs fills it and WriteGlyph relies on it after a clear.
// Nothing reaches the controller until Flush.
void ST7920Base::Clear() {
  std::fill(text_.begin(), text_.end(), ' ');
  for (auto& row : graphics_) std::fill(row.begin(), row.end(), 0);
}

void ST7920Base::Flush() {
  for (auto& fb : framebuffers_) {
    if (!fb.Changed()) continue;
    for (const led::ByteDiff& run : led::FindDiffs(*fb.data, fb.old, 5)) {
      // The controller addresses 16-bit words.
      const int start = run.pos & ~1;
      // Rounding down to an even start adds a byte in front, and an odd length adds one behind. A
      // run of 2 bytes at position 5 becomes 4 bytes from position 4.
      int count = run.count + (run.pos & 1);
      if (count & 1) ++count;
      count = std::min(count, static_cast<int>(fb.data->size()) - start);
      // For text and glyphs the id is the address command itself: text byte 32 is word 16, sent as
      // 0x90. Graphics rows need the extended set and two bytes, so row 3 from byte 16 is sent as
      // 0x83, 0x88.
      if (fb.id >= 64) {
        Send({static_cast<std::uint8_t>(fb.id + start / 2)}, false, false);
      } else {
        Send({static_cast<std::uint8_t>(0x80 + fb.id), static_cast<std::uint8_t>(0x80 + start / 2)}, false, true);
      }
      const auto begin = fb.data->begin() + start;
      Send(Bytes(begin, begin + count), true, false);
    }
    // Updated after the sends, so that the next flush compares with what the controller was given.
    fb.UpdateOld();
  }
}

common::Status ST7920Base::Init() {
  Send({0x24, 0x40, 0x02, 0x26, 0x22, 0x02, 0x06, 0x0C}, false, false);
  Flush();
  return common::Ok();
}

void ST7920Base::WriteText(int col, int row, std::string_view data) {
  if (row < 0 || row > 3 || col < 0) return;
  // Keeps what fits in 16 columns: five characters at column 14 are cut to two. Without this the
  // rest would run on into another screen row, since the rows share one buffer.
  if (col + static_cast<int>(data.size()) > 16) data = data.substr(0, static_cast<std::size_t>(16 - std::min(col, 16)));
  std::copy(data.begin(), data.end(), text_.begin() + col + kTextRowOffset[row]);
}

// Draws 16 pixel rows of one byte. The lower half of the screen lies to the right of the upper
// half in memory, so the cell at column 3, row 2 goes to pixel rows 0 to 15 of byte 19. Callers
// must rule out negative positions.
void ST7920Base::DrawCell(int col, int row, const std::uint8_t* data) {
  int row0 = 16 * row;
  int byte = col;
  if (row0 >= 32) {
    row0 -= 32;
    byte += 16;
  }
  for (int i = 0; i < 16; ++i) {
    if (row0 + i < 32 && byte < 32) graphics_[static_cast<std::size_t>(row0 + i)][static_cast<std::size_t>(byte)] = data[i];
  }
}

void ST7920Base::WriteGraphics(int col, int row, const Bytes& data) {
  // A position off the screen or data of another size than 16 bytes is ignored without an error.
  if (col < 0 || row < 0 || col >= 16 || row >= 4 || data.size() != 16) return;
  DrawCell(col, row, data.data());
}

void ST7920Base::SetGlyphs(const GlyphMap& glyphs) {
  for (const auto& [name, g] : glyphs) {
    if (g.icon16x16) icons_[name] = *g.icon16x16;
  }
  // These come after the loop, since both frames must already be in icons_. A pair with a missing
  // frame is not cached.
  CacheGlyph("fan2", "fan1", 0);
  CacheGlyph("bed_heat2", "bed_heat1", 1);
}

void ST7920Base::CacheGlyph(const std::string& name, const std::string& base, int id) {
  auto g = icons_.find(name);
  auto b = icons_.find(base);
  if (g == icons_.end() || b == icons_.end()) return;
  for (std::size_t i = 0; i < 16; ++i) {
    // A glyph takes 32 bytes, left and right half alternating by row, so id 1 fills bytes 32 to
    // 63.
    glyphs_[static_cast<std::size_t>(32 * id) + 2 * i] = g->second.icon1[i] ^ b->second.icon1[i];
    glyphs_[static_cast<std::size_t>(32 * id) + 2 * i + 1] = g->second.icon2[i] ^ b->second.icon2[i];
  }
  // The character layer holds the difference to the base frame, which the graphics
  // layer draws: the two layers together show the animation frame.
  cached_[name] = {base, {0x00, static_cast<std::uint8_t>(2 * id)}};
}

int ST7920Base::WriteGlyph(int col, int row, std::string_view name) {
  std::string_view drawn = name;
  // A two-byte glyph code has to start on a 16-bit word, hence the even column. At an odd column
  // the frame is drawn in full as an ordinary icon. With the cached form a change of frame alters
  // two text bytes, while the base icon stays as it was.
  if (auto c = cached_.find(name); c != cached_.end() && col % 2 == 0) {
    // The length is given explicitly because the code begins with a zero byte.
    WriteText(col, row, std::string_view(reinterpret_cast<const char*>(c->second.text.data()), 2));
    drawn = c->second.base_name;
  }
  if (auto it = icons_.find(drawn); it != icons_.end()) {
    // The halves are checked separately, so an icon at column 15 still shows its left half.
    if (col >= 0 && col < 16 && row >= 0 && row < 4) DrawCell(col, row, it->second.icon1.data());
    if (col + 1 >= 0 && col + 1 < 16 && row >= 0 && row < 4) DrawCell(col + 1, row, it->second.icon2.data());
    return 2;
  }
  if (drawn == "right_arrow") {
    const char code = static_cast<char>(kRightArrow);
    WriteText(col, row, std::string_view(&code, 1));
    return 1;
  }
  if (drawn == "degrees") {
    if (col >= 0 && col < 16 && row >= 0 && row < 4) DrawCell(col, row, DegreeSign().data());
    return 1;
  }
  return 0;
}

void ST7920::Send(const Bytes& bytes, bool is_data, bool is_extended) {
  if (is_data) {
    // Data means the same in either instruction set, so it needs no switch byte and is_extended is
    // ignored.
    wire_(true, bytes, 0, kBackground);
  } else {
    wire_(false, WithSetSwitch(bytes, is_extended), 0, kBackground);
  }
}

void EmulatedST7920::Send(const Bytes& bytes, bool is_data, bool is_extended) {
  if (enable_) {
    // The enable line's start sequence goes ahead of the first transfer.
    auto enable = std::exchange(enable_, nullptr);
    enable();
  }
  const Bytes payload = is_data ? bytes : WithSetSwitch(bytes, is_extended);
  Bytes out;
  out.reserve(1 + 2 * payload.size());
  // One lead byte marks the whole transfer as data or commands. Each payload byte then follows as
  // two, with its high and low half in the upper four bits: 0xA5 goes out as 0xA0, 0x50.
  out.push_back(is_data ? 0xFA : 0xF8);
  for (std::uint8_t b : payload) {
    out.push_back(b & 0xF0);
    out.push_back(static_cast<std::uint8_t>((b << 4) & 0xF0));
  }
  wire_(out, 0, kBackground);
}

common::Result<std::shared_ptr<DisplayChip>> NewST7920(const configfile::ConfigWrapper& config) {
  PinDriverSpec spec{
      {"cs_pin", "sclk_pin", "sid_pin"},
      "st7920 all pins must be on same mcu",
      [](int oid, const std::vector<std::string>& p, const std::function<std::uint64_t(double)>& ticks) {
        // p follows the order of the pin list above, so the two must be changed together.
        return common::Sprintf("config_st7920 oid=%d cs_pin=%s sclk_pin=%s sid_pin=%s sync_delay_ticks=%d cmd_delay_ticks=%d",
                               oid, p[0], p[1], p[2], static_cast<long long>(ticks(0.000045)),
                               static_cast<long long>(ticks(0.00002)));
      },
      "st7920_send_cmds oid=%c cmds=%*s",
      "st7920_send_data oid=%c data=%*s"};
  PinDriver driver = TRY(BindPinDriver(config, spec));
  return std::shared_ptr<DisplayChip>(std::make_shared<ST7920>(std::move(driver.wire)));
}

common::Result<std::shared_ptr<DisplayChip>> NewEmulatedST7920(const configfile::ConfigWrapper& config) {
  pins::PrinterPins* ppins = TRY(output_common::LookupPins(*config.GetPrinter()));
  std::vector<std::string> sw_pins;
  pins::Chip* chip = nullptr;
  for (const char* option : {"spi_software_miso_pin", "spi_software_mosi_pin", "spi_software_sclk_pin"}) {
    const std::string desc = TRY(config.Get(option));
    auto params = TRY(ppins->LookupPin(desc, false, false, value::Value(std::string(option))));
    // The first pin sets the chip and the later ones must match it.
    if (chip != nullptr && params->Chip != chip) {
      return common::Fail(pins::NewPinError("%s: spi pins must be on same mcu", config.GetName()));
    }
    chip = params->Chip;
    sw_pins.push_back(params->Pin);
  }
  const int speed = TRY(config.GetInt("spi_speed", configfile::Default(1000000), configfile::Min(100000)));
  auto* mcu = dynamic_cast<mcu::MCU*>(chip);
  if (mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  auto spi = bus::MCUSPI::New(*mcu, "", "", 0, speed, sw_pins, false);
  const std::string en_desc = TRY(config.Get("en_pin"));
  // The enable pin uses the SPI's command queue, which ties its start sequence to the same queue
  // as the transfers that follow.
  auto en = TRY(BusPin::New(config, en_desc, mcu, spi->GetCommandQueue()));
  auto enable = [en] { en->StartSequence(); };
  SpiWire wire = [spi](const Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) {
    spi->SPISend(data, minclock, reqclock);
  };
  return std::shared_ptr<DisplayChip>(std::make_shared<EmulatedST7920>(std::move(wire), std::move(enable)));
}

}  // namespace zelto::extras::display
