#include "motionhost/internal/extras/display/graphic.h"
#include "motionhost/internal/extras/display/page_lcd.h"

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

// The degree sign reaches the controller as the VGA font's character 0xF8, row by row:
// each changed graphics row is one word (the row's byte and its blank neighbour).
TEST_F(ST7920Test, DegreeSignSendsTheVgaGlyphRows) {
  ASSERT_TRUE(lcd_.Init().has_value());
  Take();
  EXPECT_EQ(lcd_.WriteGlyph(0, 0, "degrees"), 1);
  lcd_.Flush();
  EXPECT_EQ(Take(), (std::vector<Sent>{{false, {0x81, 0x80}},
                                       {true, {0x38, 0x00}},
                                       {false, {0x82, 0x80}},
                                       {true, {0x6C, 0x00}},
                                       {false, {0x83, 0x80}},
                                       {true, {0x6C, 0x00}},
                                       {false, {0x84, 0x80}},
                                       {true, {0x38, 0x00}}}));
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

namespace zelto::extras::display {
namespace {

struct PageSent {
  bool is_data;
  Bytes bytes;
  bool operator==(const PageSent&) const = default;
};

class PageLcdTest : public ::testing::Test {
 protected:
  std::unique_ptr<PageLcd> Make(int columns, int x_offset, Bytes init = {0xAE}) {
    return std::make_unique<PageLcd>([this](const Bytes& b, bool is_data) { sent_.push_back({is_data, b}); }, columns,
                                     x_offset, [init](const PageIo& io) { io(init, false); });
  }
  std::vector<PageSent> Take() { return std::exchange(sent_, {}); }
  std::vector<PageSent> sent_;
};

TEST_F(PageLcdTest, InitSendsTheControllerSetupThenEveryPage) {
  auto lcd = Make(132, 2);
  ASSERT_TRUE(lcd->Init().has_value());
  auto sent = Take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], (PageSent{false, {0xAE}}));
  std::size_t data = 0;
  for (const auto& s : sent) data += s.is_data ? s.bytes.size() : 0;
  EXPECT_EQ(data, 8u * 132u);
  lcd->Flush();
  EXPECT_TRUE(Take().empty());
}

TEST_F(PageLcdTest, TextIconsAndCellsLandInTheirPages) {
  auto lcd = Make(128, 0);
  const auto [top, bot] = SwizzleBits(Bytes(Font8x16().begin() + 16 * 'A', Font8x16().begin() + 16 * 'A' + 16));
  lcd->WriteText(0, 0, "A");
  EXPECT_EQ(Bytes(lcd->Page(0).begin(), lcd->Page(0).begin() + 8), Bytes(top.begin(), top.end()));
  EXPECT_EQ(Bytes(lcd->Page(1).begin(), lcd->Page(1).begin() + 8), Bytes(bot.begin(), bot.end()));
  // Column 15 with an offset of 3 on 132 columns still fits: 123 + 8 <= 132.
  auto sh = Make(132, 3);
  sh->WriteText(15, 1, "A");
  EXPECT_EQ(Bytes(sh->Page(2).begin() + 123, sh->Page(2).begin() + 131), Bytes(top.begin(), top.end()));
  // A cell drawn twice is blank again.
  lcd->Clear();
  Bytes cell(16, 0x81);
  lcd->WriteGraphics(3, 3, cell);
  EXPECT_EQ(lcd->Page(6)[24], 0xFF);
  lcd->WriteGraphics(3, 3, cell);
  EXPECT_EQ(lcd->Page(6), Bytes(128, 0));
  // An icon at the last column falls back to the built-in characters.
  auto icon = std::make_shared<Glyph16x16>();
  icon->icon1.fill(0xFF);
  lcd->SetGlyphs({{"degrees", Glyph{icon, nullptr}}, {"bed", Glyph{icon, nullptr}}});
  EXPECT_EQ(lcd->WriteGlyph(2, 0, "bed"), 2);
  EXPECT_EQ(lcd->Page(0)[16], 0xFF);
  EXPECT_EQ(lcd->Page(0)[24], 0x00) << "the right half is blank";
  EXPECT_EQ(lcd->WriteGlyph(15, 0, "degrees"), 1);
  const auto [dtop, dbot] = SwizzleBits(Bytes(Font8x16().begin() + 16 * 0xF8, Font8x16().begin() + 16 * 0xF8 + 16));
  EXPECT_EQ(Bytes(lcd->Page(0).begin() + 120, lcd->Page(0).end()), Bytes(dtop.begin(), dtop.end()));
  EXPECT_EQ(lcd->WriteGlyph(15, 0, "bed"), 0);
}

// What a UC1701, SSD1306 or SH1106 holds after a flush: the wire replayed into a page
// memory (page and column address instructions, then data at the column).
std::vector<Bytes> ReplayPages(const std::vector<PageSent>& sent, int columns) {
  std::vector<Bytes> pages(8, Bytes(static_cast<std::size_t>(columns), 0));
  int page = 0;
  int col = 0;
  for (const PageSent& s : sent) {
    if (!s.is_data) {
      for (std::uint8_t b : s.bytes) {
        if ((b & 0xF0) == 0xB0) page = b & 0x0F;
        else if ((b & 0xF0) == 0x10) col = (col & 0x0F) | ((b & 0x0F) << 4);
        else if ((b & 0xF0) == 0x00) col = (col & 0xF0) | (b & 0x0F);
      }
      continue;
    }
    for (std::uint8_t b : s.bytes) pages.at(page).at(static_cast<std::size_t>(col++)) = b;
  }
  return pages;
}

// Text goes out in the VGA 8 x 16 font: column strips, top row in bit 0, top half on the
// even page. The strips are written out here from the font's bitmaps, not computed, so a
// table from another face fails.
TEST_F(PageLcdTest, TextSendsTheVgaFontColumns) {
  auto lcd = Make(132, 2);
  ASSERT_TRUE(lcd->Init().has_value());
  Take();
  lcd->WriteText(0, 1, "A");
  EXPECT_EQ(lcd->WriteGlyph(1, 1, "right_arrow"), 1);
  EXPECT_EQ(lcd->WriteGlyph(2, 1, "degrees"), 1);
  lcd->WriteText(3, 1, "\xB0");  // the light shade: alternate pixels on every row
  lcd->Flush();
  const auto pages = ReplayPages(Take(), 132);
  const Bytes top = {
      0xE0, 0xF0, 0x98, 0x8C, 0x98, 0xF0, 0xE0, 0x00,  // 'A'
      0x80, 0x80, 0x80, 0xA0, 0xE0, 0xC0, 0x80, 0x00,  // 0x1A
      0x00, 0x0C, 0x1E, 0x12, 0x1E, 0x0C, 0x00, 0x00,  // 0xF8
      0x00, 0xAA, 0x00, 0x55, 0x00, 0xAA, 0x00, 0x55,  // 0xB0
  };
  const Bytes bottom = {
      0x0F, 0x0F, 0x00, 0x00, 0x00, 0x0F, 0x0F, 0x00,  // 'A'
      0x00, 0x00, 0x00, 0x02, 0x03, 0x01, 0x00, 0x00,  // 0x1A
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0xF8
      0x00, 0xAA, 0x00, 0x55, 0x00, 0xAA, 0x00, 0x55,  // 0xB0
  };
  EXPECT_EQ(Bytes(pages[2].begin() + 2, pages[2].begin() + 34), top);
  EXPECT_EQ(Bytes(pages[3].begin() + 2, pages[3].begin() + 34), bottom);
  EXPECT_EQ(pages[2][0], 0x00) << "the offset columns stay blank";
}

TEST_F(PageLcdTest, RunsAddressPageAndColumnNibbles) {
  auto lcd = Make(128, 0);
  ASSERT_TRUE(lcd->Init().has_value());
  Take();
  Bytes cell(16, 0);
  cell[0] = 0xE0;  // the top row of the cell's three left pixel columns: page 2, columns 0x20..0x22
  lcd->WriteGraphics(4, 1, cell);
  lcd->Flush();
  EXPECT_EQ(Take(), (std::vector<PageSent>{{false, {0xB2, 0x12, 0x00}}, {true, {0x01, 0x01, 0x01}}}));
}

TEST(PageLcdInit, InvertChangesOnlyItsByte) {
  const Bytes plain = SSD1306InitCommands(239, 0, false);
  const Bytes inverted = SSD1306InitCommands(239, 0, true);
  ASSERT_EQ(plain.size(), 26u);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i == 24) {
      EXPECT_EQ(plain[i], 0xA6);
      EXPECT_EQ(inverted[i], 0xA7);
    } else {
      EXPECT_EQ(plain[i], inverted[i]) << i;
    }
  }
  EXPECT_EQ(UC1701InitCommands(40)[12], 40);
}

}  // namespace
}  // namespace zelto::extras::display
