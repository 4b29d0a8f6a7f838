/*
 * Tests of the character LCD drivers against a recording wire and a fixed clock, so the exact
 * bytes and clocks can be compared without a board. The fixture's wires append each send to one
 * shared list, which a test empties between phases to look at the traffic of a single step. Most
 * driver tests run Init first, because its full flush sets the baseline from which later flushes
 * send only differences. The bit packer and the pixel transposer are checked directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/display/character.h"
#include "motionhost/internal/extras/display/chip.h"

namespace zelto::extras::display {
namespace {

// One recorded send. The defaulted comparison covers all four fields, so comparing whole records
// checks the clocks as well as the bytes.
struct Sent {
  bool is_data;
  Bytes bytes;
  std::uint64_t minclock, reqclock;
  bool operator==(const Sent&) const = default;
};

// A board whose print time is 10 s, one clock tick a millisecond.
BoardClock TestClock() {
  // Adding 0.5 rounds to the nearest tick; plain truncation could turn 10.3 s into 10299 when the
  // floating-point product falls just short.
  return {[] { return 10.0; }, [](double t) { return static_cast<std::uint64_t>(t * 1000 + 0.5); }};
}

class CharLcdTest : public ::testing::Test {
 protected:
  // The wire captures the fixture, so a driver must not be used after the test that made it.
  std::unique_ptr<HD44780> Parallel(int line_length = 20, bool protocol_init = true) {
    return std::make_unique<HD44780>(
        line_length, protocol_init,
        [this](bool is_data, const Bytes& b, std::uint64_t minclock, std::uint64_t reqclock) {
          sent_.push_back({is_data, b, minclock, reqclock});
        },
        TestClock());
  }
  // An SPI wire carries no data flag, so is_data is recorded as false throughout; these tests tell
  // data from instructions by the bytes themselves.
  SpiWire Spi() {
    return [this](const Bytes& b, std::uint64_t minclock, std::uint64_t reqclock) {
      sent_.push_back({false, b, minclock, reqclock});
    };
  }
  // The commands of the sends so far, then forgets them.
  std::vector<Sent> Take() { return std::exchange(sent_, {}); }

  std::vector<Sent> sent_;
};

// The glyph has no 16 x 16 form, and all eight of its rows hold the same `fill` pattern.
GlyphMap SlotGlyph(const std::string& name, int slot, std::uint8_t fill) {
  auto g = std::make_shared<Glyph5x8>();
  g->slot = slot;
  g->bits.fill(fill);
  return {{name, Glyph{nullptr, g}}};
}

TEST_F(CharLcdTest, InitSpacesItsGroupsThenSendsEveryBufferInRuns) {
  auto lcd = Parallel(20);
  ASSERT_TRUE(lcd->Init().has_value());
  auto sent = Take();
  // Five wake-up groups, 0.1 s apart from the print time now, then the full flush.
  ASSERT_GE(sent.size(), 5u);
  // Group i has the minimum clock 10000 + 100 * i and request clock 0, which sets it apart from
  // the flush traffic sent at kBackground.
  const std::vector<Sent> init = {{false, {0x33}, 10000, 0},
                                  {false, {0x33}, 10100, 0},
                                  {false, {0x32}, 10200, 0},
                                  {false, {0x28, 0x28, 0x02}, 10300, 0},
                                  {false, {0x06, 0x0C}, 10400, 0}};
  EXPECT_EQ(std::vector<Sent>(sent.begin(), sent.begin() + 5), init);
  // A fully changed 40-byte text buffer: {0, 8}, {8, 16}, {24, 16}; 64 glyph bytes:
  // {0, 16}, {16, 16}, {32, 16}, {48, 16}.
  std::vector<std::pair<int, std::size_t>> runs;
  // Flush traffic comes in pairs, an address instruction and then its data, so the loop steps by
  // two.
  for (std::size_t i = 5; i + 1 < sent.size(); i += 2) {
    EXPECT_FALSE(sent[i].is_data);
    EXPECT_TRUE(sent[i + 1].is_data);
    EXPECT_EQ(sent[i].reqclock, kBackground);
    runs.emplace_back(sent[i].bytes.at(0), sent[i + 1].bytes.size());
  }
  // A text address is 0x80 plus the display address: offset 24 of the first buffer gives 0x98, and
  // of the second, which starts at 0x40, gives 0xD8. Character memory uses 0x40 plus the offset,
  // so offset 48 gives 0x70.
  const std::vector<std::pair<int, std::size_t>> want = {{0x80, 8},  {0x88, 16}, {0x98, 16}, {0xC0, 8},
                                                         {0xC8, 16}, {0xD8, 16}, {0x40, 16}, {0x50, 16},
                                                         {0x60, 16}, {0x70, 16}};
  EXPECT_EQ(runs, want);
  lcd->Flush();
  EXPECT_TRUE(Take().empty()) << "an unchanged screen sends nothing";
}

TEST_F(CharLcdTest, WithoutProtocolInitOnlyHomeAndModeGo) {
  auto lcd = Parallel(16, false);
  ASSERT_TRUE(lcd->Init().has_value());
  auto sent = Take();
  // The shorter sequence also starts at the print time now and keeps the 0.1 s spacing between
  // groups.
  EXPECT_EQ(sent.at(0), (Sent{false, {0x02}, 10000, 0}));
  EXPECT_EQ(sent.at(1), (Sent{false, {0x06, 0x0C}, 10100, 0}));
}

TEST_F(CharLcdTest, RowsMapToControllerAddressesAndClipAtTheLineEnd) {
  struct Case {
    int line_length, col, row;
    std::string text;
    std::vector<Sent> want;
  };
  // Rows 2 and 3 continue rows 0 and 1 in the same buffer, so their addresses depend on the line
  // length: row 3 starts at 0x80 + 0x40 + 20 = 0xD4 with 20 columns and at 0xD0 with 16. At column
  // 18 only two of four characters fit, and at column 20 none do.
  const Case cases[] = {
      {20, 0, 2, "A", {{false, {0x94}, 0, kBackground}, {true, {'A'}, 0, kBackground}}},
      {20, 0, 3, "A", {{false, {0xD4}, 0, kBackground}, {true, {'A'}, 0, kBackground}}},
      {16, 0, 2, "A", {{false, {0x90}, 0, kBackground}, {true, {'A'}, 0, kBackground}}},
      {16, 0, 3, "A", {{false, {0xD0}, 0, kBackground}, {true, {'A'}, 0, kBackground}}},
      {20, 18, 0, "ABCD", {{false, {0x92}, 0, kBackground}, {true, {'A', 'B'}, 0, kBackground}}},
      {20, 20, 0, "ABCD", {}},
      // Row 4 is row 0 again: only bits 0 and 1 of the row count.
      {20, 1, 4, "Z", {{false, {0x81}, 0, kBackground}, {true, {'Z'}, 0, kBackground}}},
      // Changes 4 apart join one run; 5 apart stay two.
      {20, 0, 0, "X   Y", {{false, {0x80}, 0, kBackground}, {true, {'X', ' ', ' ', ' ', 'Y'}, 0, kBackground}}},
      {20, 0, 0, "X    Y",
       {{false, {0x80}, 0, kBackground}, {true, {'X'}, 0, kBackground}, {false, {0x85}, 0, kBackground},
        {true, {'Y'}, 0, kBackground}}},
  };
  for (const Case& c : cases) {
    auto lcd = Parallel(c.line_length, false);
    ASSERT_TRUE(lcd->Init().has_value());
    // The initial full flush is discarded here; what is recorded next is only the difference from
    // a blank screen.
    Take();
    lcd->Clear();
    lcd->WriteText(c.col, c.row, c.text);
    lcd->Flush();
    EXPECT_EQ(Take(), c.want) << c.line_length << " columns, " << c.text << " at " << c.row << "," << c.col;
  }
}

TEST_F(CharLcdTest, GlyphsWriteTheirSlotAndCharacterMemory) {
  auto lcd = Parallel(20, false);
  lcd->SetGlyphs(SlotGlyph("fan", 2, 0x15));
  ASSERT_TRUE(lcd->Init().has_value());
  Take();
  // The return value is the number of columns used, so an unknown name gives 0 and leaves its cell
  // as it was. "right_arrow" works without being in the glyph map.
  EXPECT_EQ(lcd->WriteGlyph(3, 1, "fan"), 1);
  EXPECT_EQ(lcd->WriteGlyph(4, 1, "nothing"), 0);
  EXPECT_EQ(lcd->WriteGlyph(5, 1, "right_arrow"), 1);
  lcd->Flush();
  // Column 3 of row 1 is 0x80 + 0x40 + 3 = 0xC3, and the untouched space at column 4 is sent
  // because it lies between two close changes. Slot 2 starts at byte 16 of character memory, hence
  // 0x50. The bitmap appears in this flush, not in the one from Init, because drawing the glyph is
  // what stores it.
  const std::vector<Sent> want = {{false, {0xC3}, 0, kBackground},
                                  {true, {0x02, ' ', 0x7E}, 0, kBackground},
                                  {false, {0x50}, 0, kBackground},
                                  {true, Bytes(8, 0x15), 0, kBackground}};
  EXPECT_EQ(Take(), want);
  // Clearing keeps the character memory: only the text goes back to blanks.
  lcd->Clear();
  lcd->Flush();
  EXPECT_EQ(Take(), (std::vector<Sent>{{false, {0xC3}, 0, kBackground}, {true, {' ', ' ', ' '}, 0, kBackground}}));
}

TEST_F(CharLcdTest, SpiShiftRegisterLatchesEachNibble) {
  HD44780SPI lcd(20, true, Spi(), TestClock());
  ASSERT_TRUE(lcd.Init().has_value());
  auto sent = Take();
  // The fourth group's first byte 0x28: six one-byte transfers at that group's clock.
  std::vector<Bytes> bytes;
  for (const Sent& s : sent) {
    if (s.minclock == 10300) bytes.push_back(s.bytes);
  }
  ASSERT_GE(bytes.size(), 6u);
  // Nibble 2 goes out as 0x20, 0x28, 0x20 and nibble 8 as 0x80, 0x88, 0x80: bit 3 is the enable
  // pulse, raised and lowered while the upper four bits hold still.
  EXPECT_EQ(std::vector<Bytes>(bytes.begin(), bytes.begin() + 6),
            (std::vector<Bytes>{{0x20}, {0x28}, {0x20}, {0x80}, {0x88}, {0x80}}));
  lcd.Clear();
  lcd.WriteText(0, 0, "A");
  lcd.Flush();
  sent = Take();
  // Two bytes of two nibbles, with three transfers per nibble, make 12.
  ASSERT_EQ(sent.size(), 12u);  // the address instruction, then the data byte
  std::vector<Bytes> data;
  for (std::size_t i = 6; i < 12; ++i) data.push_back(sent[i].bytes);
  // 'A' is 0x41, so the upper halves are 4 and then 1. Bit 1 is set in all six transfers and marks
  // them as data.
  EXPECT_EQ(data, (std::vector<Bytes>{{0x42}, {0x4A}, {0x42}, {0x12}, {0x1A}, {0x12}}));
}

TEST(EncodeBits, PacksWordsMostSignificantFirst) {
  auto nine = EncodeBits({0x080, 0x006, 0x006, 0x006, 0x006, 0x006, 0x006, 0x006}, 9);
  ASSERT_TRUE(nine.has_value());
  // Eight 9-bit words fill exactly nine bytes. The first word, 010000000, gives 0x40 and leaves
  // one zero bit to open the second byte, so each later word starts one bit further along.
  EXPECT_EQ(*nine, (Bytes{0x40, 0x01, 0x80, 0xC0, 0x60, 0x30, 0x18, 0x0C, 0x06}));
  auto partial = EncodeBits({0x1FF}, 9);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (Bytes{0xFF, 0x80}));
  // 0x200 is 512, the smallest value that needs a tenth bit.
  auto too_big = EncodeBits({0x200}, 9);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().Message(), "Number 512 does not fit in 9 bits");
}

TEST_F(CharLcdTest, Aip31068SendsNineBitWordsEightToATransfer) {
  AIP31068SPI lcd(20, Spi(), TestClock());
  ASSERT_TRUE(lcd.Init().has_value());
  auto sent = Take();
  ASSERT_GE(sent.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sent[i].minclock, 10000 + 100 * i);
  // The first flush run is the instruction 0x80 alone, padded with the entry mode.
  EXPECT_EQ(sent[5].bytes, *EncodeBits({0x080, 6, 6, 6, 6, 6, 6, 6}, 9));
  // An 8-byte data run takes one transfer; bit 8 marks data.
  EXPECT_EQ(sent[6].bytes, *EncodeBits(std::vector<unsigned>(8, 0x100 + ' '), 9));
  lcd.Clear();
  lcd.WriteText(0, 0, std::string(9, 'x'));
  lcd.Flush();
  sent = Take();
  ASSERT_EQ(sent.size(), 3u) << "one address, nine data words in two transfers";
  // The ninth character is left over from a full transfer of eight, so seven filler words complete
  // the second one. They have bit 8 clear and so count as instructions, not as further characters.
  EXPECT_EQ(sent[2].bytes, *EncodeBits({0x100 + 'x', 6, 6, 6, 6, 6, 6, 6}, 9));
}

TEST(SwizzleBits, TurnsRowsIntoColumnStrips) {
  // 0x80 in all 16 rows lights only the leftmost column, so column 0 is full in both strips and
  // the others stay empty.
  auto [top, bot] = SwizzleBits(Bytes(16, 0x80));
  EXPECT_EQ(top[0], 0xFF);
  EXPECT_EQ(bot[0], 0xFF);
  for (std::size_t c = 1; c < 8; ++c) EXPECT_EQ(top[c] | bot[c], 0);
  // One pixel: row 9, column 6 is bit 1 of the bottom strip's column 6. Missing rows are
  // blank.
  Bytes one(10, 0);
  // Ten bytes end at row 9, so rows 10 to 15 are the missing ones.
  one[9] = 0x02;
  auto [t2, b2] = SwizzleBits(one);
  EXPECT_EQ(b2[6], 0x02);
  EXPECT_EQ(t2, (std::array<std::uint8_t, 8>{}));
}

}  // namespace
}  // namespace zelto::extras::display
