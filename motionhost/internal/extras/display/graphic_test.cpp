#include "motionhost/internal/extras/display/graphic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::extras::display {
namespace {

struct Sent {
  bool is_data;
  Bytes bytes;
  bool operator==(const Sent&) const = default;
};

class ST7920Test : public ::testing::Test {
 protected:
  ST7920Test()
      : lcd_([this](bool is_data, const Bytes& b, std::uint64_t minclock, std::uint64_t reqclock) {
          EXPECT_EQ(minclock, 0u);
          EXPECT_EQ(reqclock, kBackground);
          sent_.push_back({is_data, b});
        }) {}
  std::vector<Sent> Take() { return std::exchange(sent_, {}); }
  static GlyphMap Icons() {
    auto icon = [](std::uint8_t left, std::uint8_t right) {
      auto g = std::make_shared<Glyph16x16>();
      g->icon1.fill(left);
      g->icon2.fill(right);
      return Glyph{g, nullptr};
    };
    return {{"fan1", icon(0xF0, 0x0F)}, {"fan2", icon(0xFF, 0x00)}, {"bed", icon(0xAA, 0x55)}};
  }

  std::vector<Sent> sent_;
  ST7920 lcd_;
};

TEST_F(ST7920Test, InitSendsEveryBufferAndSwitchesSetsOnlyWhenNeeded) {
  lcd_.SetGlyphs(Icons());
  ASSERT_TRUE(lcd_.Init().has_value());
  auto sent = Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (Sent{false, {0x24, 0x40, 0x02, 0x26, 0x22, 0x02, 0x06, 0x0C}}));
  std::size_t data = 0;
  bool first_graphics = true;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    if (sent[i].is_data) {
      data += sent[i].bytes.size();
      EXPECT_LE(sent[i].bytes.size(), 22u);
    } else if (sent[i].bytes.size() >= 2 && sent[i].bytes[0] == 0x26) {
      EXPECT_TRUE(first_graphics) << "the extended set is entered once, at the first graphics row";
      first_graphics = false;
    }
  }
  EXPECT_EQ(data, 64u + 128u + 32u * 32u);
  EXPECT_FALSE(first_graphics);
  lcd_.Flush();
  EXPECT_TRUE(Take().empty());

  // Text after graphics: back to the basic set first.
  lcd_.WriteText(5, 0, "X");
  lcd_.Flush();
  EXPECT_EQ(Take(), (std::vector<Sent>{{false, {0x22, 0x82}}, {true, {' ', 'X'}}}));
  // Graphics row 3, byte 17: row 3 of the lower half of text row 2.
  Bytes cell(16, 0);
  cell[3] = 0x81;
  lcd_.WriteGraphics(1, 2, cell);
  lcd_.Flush();
  EXPECT_EQ(Take(), (std::vector<Sent>{{false, {0x26, 0x83, 0x88}}, {true, {0x00, 0x81}}}));
}

TEST_F(ST7920Test, AnimatedGlyphsUseTheCharacterLayerAtEvenColumns) {
  lcd_.SetGlyphs(Icons());
  EXPECT_EQ(lcd_.GlyphBuffer()[0], 0xFF ^ 0xF0);
  EXPECT_EQ(lcd_.GlyphBuffer()[1], 0x00 ^ 0x0F);
  EXPECT_EQ(lcd_.WriteGlyph(2, 0, "fan2"), 2);
  EXPECT_EQ(lcd_.TextBuffer()[2], 0x00);
  EXPECT_EQ(lcd_.TextBuffer()[3], 0x00);
  EXPECT_EQ(lcd_.GraphicsRow(0)[2], 0xF0) << "the base frame in the graphics layer";
  lcd_.Clear();
  EXPECT_EQ(lcd_.WriteGlyph(3, 0, "fan2"), 2);
  EXPECT_EQ(lcd_.TextBuffer()[3], ' ');
  EXPECT_EQ(lcd_.GraphicsRow(0)[3], 0xFF) << "an odd column draws the frame itself";
  lcd_.Clear();
  // At the last column only the left half fits; row 2 lands in graphics rows 0..15 at
  // bytes x + 16.
  EXPECT_EQ(lcd_.WriteGlyph(15, 2, "bed"), 2);
  EXPECT_EQ(lcd_.GraphicsRow(0)[31], 0xAA);
  EXPECT_EQ(lcd_.GraphicsRow(15)[31], 0xAA);
  EXPECT_EQ(lcd_.WriteGlyph(0, 0, "right_arrow"), 1);
  EXPECT_EQ(lcd_.TextBuffer()[0], 0x1A);
  EXPECT_EQ(lcd_.WriteGlyph(0, 1, "degrees"), 1);
  EXPECT_EQ(lcd_.GraphicsRow(17)[0], DegreeSign()[1]);
  EXPECT_EQ(lcd_.WriteGlyph(0, 1, "unknown"), 0);
  lcd_.WriteText(14, 3, "abc");
  EXPECT_EQ(lcd_.TextBuffer()[48 + 15], 'b');
  lcd_.WriteText(0, 4, "zz");
  EXPECT_EQ(lcd_.TextBuffer()[0], 0x1A) << "rows outside 0..3 are ignored";
}

TEST(EmulatedST7920, SendsSyncByteAndNibblesAfterTheEnableSequence) {
  std::vector<Bytes> sent;
  int enables = 0;
  EmulatedST7920 lcd([&sent](const Bytes& b, std::uint64_t, std::uint64_t) { sent.push_back(b); },
                     [&enables] { ++enables; });
  ASSERT_TRUE(lcd.Init().has_value());
  EXPECT_EQ(enables, 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].front(), 0xF8);
  EXPECT_EQ(Bytes(sent[0].begin() + 1, sent[0].begin() + 3), (Bytes{0x20, 0x40}));  // 0x24
  sent.clear();
  lcd.WriteText(1, 0, "A");
  lcd.Flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Bytes{0xFA, 0x20, 0x00, 0x40, 0x10})) << "' ' then 'A'";
  EXPECT_EQ(enables, 1);
}

}  // namespace
}  // namespace zelto::extras::display
