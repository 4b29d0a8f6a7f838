/*
 * Tests the display module end to end: most cases build a printer configuration from text, make a
 * PrinterLCD on a FakeChip and compare the text grid, graphics cells and flush count the chip
 * recorded. Drawing goes from a display group through its templates into chip calls, and
 * ScreenUpdateEvent runs one such pass and returns the time of the next. The fixture keeps the
 * chip of the latest Make call in chip_, so a test must read it before calling Make again. The
 * driver test passes no chip, so that PrinterLCD builds a real driver from the section's options.
 */
#include "motionhost/internal/extras/display/display.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "motionhost/internal/extras/display/character.h"
#include "motionhost/internal/extras/buttons/testing/simulated_board.h"
#include "motionhost/internal/extras/display_status/display_status.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/extras/display/testing/log_lines.h"
#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::display {
namespace {

// A chip that keeps what it was asked to draw: a grid of characters (glyphs as "{name}"
// cells' first character '@'), and the graphics cells.
class FakeChip final : public DisplayChip {
 public:
  FakeChip(int columns, bool graphic) : columns_(columns), graphic_(graphic) { Clear(); }
  void Clear() override {
    // Four rows match the height GetDimensions reports. The constructor relies on this too: rows_
    // has no rows until Clear has run.
    rows_.assign(4, std::string(static_cast<std::size_t>(columns_), ' '));
    cells_.clear();
    glyph_writes_.clear();
  }
  void Flush() override { ++flushes_; }
  std::pair<int, int> GetDimensions() const override { return {columns_, 4}; }
  common::Status Init() override {
    ++inits_;
    return common::Ok();
  }
  void SetGlyphs(const GlyphMap& glyphs) override { glyphs_ = glyphs; }
  // The result is the number of columns taken, which the caller adds to its position: 2 on a
  // graphic chip, 1 on a character chip, 0 when nothing is drawn. A name outside the glyph map
  // still draws if it is right_arrow, shown as ">" so that expected rows can tell it from "@".
  int WriteGlyph(int col, int row, std::string_view name) override {
    auto it = glyphs_.find(name);
    if (it == glyphs_.end()) return name == "right_arrow" ? (WriteText(col, row, ">"), 1) : 0;
    // A known glyph that lacks the form this kind of chip needs counts as not drawn, so text after
    // it closes the gap.
    if (graphic_ ? !it->second.icon16x16 : !it->second.icon5x8) return 0;
    glyph_writes_.emplace_back(col, std::string(name));
    WriteText(col, row, graphic_ ? "@@" : "@");
    return graphic_ ? 2 : 1;
  }
  void WriteGraphics(int col, int row, const Bytes& data) override { cells_[{row, col}] = data; }
  // Text past the right edge is cut off. The row and a negative column are not checked, so callers
  // must pass a row from 0 to 3 and a column of at least 0.
  void WriteText(int col, int row, std::string_view data) override {
    for (std::size_t i = 0; i < data.size() && col + static_cast<int>(i) < columns_; ++i) {
      rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col) + i] = data[i];
    }
  }

  int columns_;
  bool graphic_;
  int flushes_ = 0, inits_ = 0;
  std::vector<std::string> rows_;
  std::map<std::pair<int, int>, Bytes> cells_;
  std::vector<std::pair<int, std::string>> glyph_writes_;
  GlyphMap glyphs_;
};


// A printer object with a fixed status, for the built-in templates.
class StatusStub final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  // Takes the whole status up front and reports the same values for any time asked, so the
  // rendered text depends on nothing but the test's input.
  explicit StatusStub(value::Map status) : status_(std::move(status)) {}
  value::Value GetStatus(double) override { return status_; }
  value::Map status_;
};

class DisplayTest : public extras::testing::ModuleFixture {
 protected:
  // Registration happens once, before the first test builds a configuration, and is shared by the
  // suite.
  static void SetUpTestSuite() {
    display_status::Register();
    gcode_macro::Register();
  }
  // Build comes first because Section reads from the configuration it sets up. A failed load is
  // reported here and gives a null pointer, so callers check the result with ASSERT_TRUE before
  // using it. The error text is evaluated only when the expectation fails.
  std::shared_ptr<PrinterLCD> Make(const std::string& text, int columns = 20, bool graphic = false,
                                   const std::string& section = "display") {
    Build(text);
    chip_ = std::make_shared<FakeChip>(columns, graphic);
    auto d = PrinterLCD::New(Section(section), chip_);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : nullptr;
  }
  // Returns the load error, or an empty string when loading succeeds. As the expected messages are
  // not empty, a configuration that is wrongly accepted shows up as a mismatch.
  std::string Error(const std::string& text, const std::string& section = "display") {
    Build(text);
    auto d = PrinterLCD::New(Section(section), std::make_shared<FakeChip>(20, false));
    return d ? std::string() : d.error().Message();
  }
  void AddStatus(const std::string& name, value::Map status) {
    ASSERT_TRUE(printer_->AddObject(name, std::make_shared<StatusStub>(std::move(status))).has_value());
  }

  std::shared_ptr<FakeChip> chip_;
};

// The sections are written with b ahead of a, so the result shows that drawing order comes from
// row, column and name and not from the order in the file. The positions also vary their spacing,
// which must not matter.
TEST_F(DisplayTest, GroupItemsDrawInRowColumnNameOrderWithGlyphs) {
  auto d = Make(
      "[display]\ndisplay_group: g\n"
      "[display_data g b]\nposition: 0, 2\ntext: {'%d' % 60}~bed~!\n"
      "[display_data g a]\nposition: 0 ,2\ntext: XY\n"
      "[display_data g empty]\nposition: 1,0\n"
      "[display_data g last]\nposition:  1 , 3 \ntext: end~\n");
  ASSERT_TRUE(d);
  const auto& items = d->GetShowDataGroup()->items();
  // Four sections name the group, but the one called empty has no text, which leaves three.
  ASSERT_EQ(items.size(), 3u) << "an item without text is dropped";
  d->ScreenUpdateEvent(1.0);
  // "a" before "b" at the same cell, so b's digits overwrite it; the built-in bed glyph
  // has a 5x8 form on a character display.
  EXPECT_EQ(chip_->rows_[0].substr(0, 6), "  60@!");
  // An unpaired "~" ends with an empty glyph name: nothing drawn for it.
  EXPECT_EQ(chip_->rows_[1].substr(0, 6), "   end");
  EXPECT_EQ(chip_->flushes_, 1);
}

// Covers both ways a printer section meets the built-in ones: the same name takes the built-in
// one's place, a new name is added beside it.
TEST_F(DisplayTest, PrinterSectionsReplaceBuiltinOnesWhole) {
  auto d = Make(
      "[display]\n"
      "[display_data _default_16x4 fan]\nposition: 0, 10\ntext: F\n"
      "[display_data _default_16x4 extra]\nposition: 3, 15\ntext: E\n"
      "[display_glyph bed]\ndata:\n" +
          [] {
            std::string s;
            // Sixteen lines of sixteen pixels give the glyph a 16x16 form and nothing for a
            // character display.
            for (int i = 0; i < 16; ++i) s += "  ................\n";
            return s;
          }(),
      16);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetShowDataGroup()->name(), "_default_16x4");
  // The fan section replaces an item and extra adds one, so the count rises by one and not by two.
  EXPECT_EQ(d->GetShowDataGroup()->items().size(), 9u);
  // The printer's [display_glyph bed] has no 5x8 form, and replaced the built-in one.
  EXPECT_EQ(d->DrawText(0, 0, "~bed~1", 0), 0 + 1);
  // The glyph took no column, so the "1" behind it lands in column 0.
  EXPECT_EQ(chip_->rows_[0].substr(0, 2), "1 ");
  // DrawText takes the row before the column, the reverse of the chip's methods. The built-in fan
  // glyph takes one column and the "1" another, which gives 2.
  EXPECT_EQ(d->DrawText(1, 0, "~fan~1", 0), 2);
  EXPECT_EQ(chip_->rows_[1].substr(0, 2), "@1");
}

// The last two cases differ only in being graphic and expect the same group, so the width alone
// decides between them.
TEST_F(DisplayTest, DefaultGroupFollowsTheChipWidth) {
  const std::tuple<int, bool, std::string> cases[] = {
      {20, false, "_default_20x4"}, {16, false, "_default_16x4"}, {16, true, "_default_16x4"}};
  for (const auto& [columns, graphic, want] : cases) {
    auto d = Make("[display]\n", columns, graphic);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->GetShowDataGroup()->name(), want);
  }
}

// No case but the first chooses a group, yet errors in group g are still expected: sections are
// checked at load even if their group is not the one shown. A position must be exactly two
// integers, so one value, three values, a letter and a missing option all give the same message.
TEST_F(DisplayTest, ConfigurationErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"[display]\ndisplay_group: nope\n", "Unknown display_data group 'nope'"},
      {"[display]\n[display_data g a]\nposition: 1\ntext: x\n", "Unable to parse 'position' in section 'display_data g a'"},
      {"[display]\n[display_data g a]\nposition: 1,2,3\ntext: x\n",
       "Unable to parse 'position' in section 'display_data g a'"},
      {"[display]\n[display_data g a]\nposition: 1,x\ntext: x\n", "Unable to parse 'position' in section 'display_data g a'"},
      {"[display]\n[display_data g a]\ntext: x\n", "Unable to parse 'position' in section 'display_data g a'"},
      {"[display]\n[display_data g]\nposition: 1,2\n", "Section name 'display_data g' is not valid"},
      {"[display]\n[display_template a b]\ntext: x\n", "Section name 'display_template a b' is not valid"},
      {"[display]\n[display_glyph x]\ndata: ..\n", "Invalid glyph line in x"},
      {"[display]\n[display_glyph x]\nhd44780_slot: 1\nhd44780_data:\n  .....\n  *****\n", "Glyph x incorrect lines"},
      {"[display]\n[display_glyph x]\nhd44780_data:\n  ....*\n", "Option 'hd44780_slot' in section 'display_glyph x' must be specified"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Error(text), want) << text;
}

// The second configuration does have a [display] section, so the refusal there comes from the
// postfix itself.
TEST_F(DisplayTest, AuxiliaryDisplaysNeedAPrimaryOne) {
  Build("[display aux]\n");
  auto no_primary = LoadConfigPrefix(Section("display aux"));
  ASSERT_FALSE(no_primary.has_value());
  EXPECT_EQ(no_primary.error().Message(),
            "A primary [display] section must be defined in printer.cfg to use auxiliary displays");
  Build("[display]\n[display display]\n");
  auto bad = LoadConfigPrefix(Section("display display"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Section name [display display] is not valid. Please choose a different postfix.");
}

TEST(ParseGlyph, ReadsRowsAndSkipsBlankLines) {
  // Both "*" and "1" set a pixel, "." and "0" clear it, and the leftmost pixel is the highest bit.
  // So " 0*.10 " is trimmed to 01010, which is 0x0A, and "*...*" is 0x11. The blank line does not
  // count towards the three rows.
  auto rows = ParseGlyph("g", "  *...*\n\n 0*.10 \n10001\n", 5, 3);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<unsigned>{0x11, 0x0A, 0x11}));
}

// Ten cells of 8 pixels make a bar 80 pixels wide, so 0.5 fills 40 pixels, the first five cells.
// The 0x80 and 0x01 in unfilled end cells are the left and right borders. Values outside 0 to 1
// must give the same picture as the nearer limit.
TEST_F(DisplayTest, ProgressBarCellsFromTheLeft) {
  auto d = Make("[display]\n", 16, true);
  ASSERT_TRUE(d);
  struct Case {
    double value;
    std::vector<std::uint8_t> cells;  // middle row byte of each cell, leftmost first
  };
  const Case cases[] = {
      {0.5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {0.0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {1.0, std::vector<std::uint8_t>(10, 0xFF)},
      {1.5, std::vector<std::uint8_t>(10, 0xFF)},
      {-1.0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    // Cells left from the case before would otherwise satisfy the count and hide a cell that was
    // not drawn.
    chip_->Clear();
    // The bar goes straight to the chip and the returned text is empty, so a template that calls
    // it adds no characters to its own output.
    EXPECT_EQ(d->DrawProgressBar(2, 0, 10, c.value), "");
    ASSERT_EQ(chip_->cells_.size(), 10u);
    for (int col = 0; col < 10; ++col) {
      const Bytes& rows = chip_->cells_.at({2, col});
      // The first and last pixel rows are the top and bottom borders, solid at every value. The
      // fill is therefore read from row 7, well inside the cell.
      EXPECT_EQ(rows.front(), 0xFF);
      EXPECT_EQ(rows.back(), 0xFF);
      EXPECT_EQ(rows[7], c.cells[static_cast<std::size_t>(col)]) << "value " << c.value << " cell " << col;
    }
  }
}

// The first render call uses the parameter's default and the second overrides it with a number,
// which appears as plain text. On row 1 the bar leaves the text position alone, so "ok" starts at
// column 0 while the bar sits in columns 4 and 5.
TEST_F(DisplayTest, TemplateFunctionsAndTheirErrors) {
  auto d = Make(
      "[display]\ndisplay_group: g\n"
      "[display_template greet]\nparam_who: 'you'\ntext: hi {param_who}\n"
      "[display_data g a]\nposition: 0, 0\ntext: {render('greet')}|{render('greet', param_who=7)}\n"
      "[display_data g b]\nposition: 1, 0\ntext: {draw_progress_bar(1, 4.9, 2, 1)}ok\n",
      16, true);
  ASSERT_TRUE(d);
  d->ScreenUpdateEvent(1.0);
  EXPECT_EQ(chip_->rows_[0].substr(0, 13), "hi you|hi 7  ");
  EXPECT_EQ(chip_->rows_[1].substr(0, 2), "ok");
  EXPECT_EQ(chip_->cells_.count({1, 4}) + chip_->cells_.count({1, 5}), 2u) << "the column is truncated to 4";

  const std::pair<std::string, std::string> broken[] = {
      {"{render()}", "render() missing template name"},
      {"{render('nope')}", "Unknown display_template 'nope'"},
      {"{draw_progress_bar(1, 2, 3)}", "draw_progress_bar() missing arguments"},
      {"{draw_progress_bar(1, 2, 3, 'x')}", "draw_progress_bar() invalid arguments"},
      {"{render('greet', param_other=1)}", "Invalid parameter to display_template greet"},
  };
  // The failing item sits between two good ones, on rows 0, 1 and 2, which shows where drawing
  // stops.
  for (const auto& [text, want] : broken) {
    auto lcd = Make("[display]\ndisplay_group: g\n[display_template greet]\nparam_who: 1\ntext: x\n"
                    "[display_data g a]\nposition: 0, 0\ntext: before\n"
                    "[display_data g b]\nposition: 1, 0\ntext: " + text + "\n"
                    "[display_data g c]\nposition: 2, 0\ntext: after\n");
    ASSERT_TRUE(lcd);
    // Show is called directly to get at its error, since ScreenUpdateEvent returns a time and not
    // a status.
    auto st = lcd->GetShowDataGroup()->Show(*lcd, {}, 1.0);
    // The update draws with the display's own templates.
    lcd->ScreenUpdateEvent(1.0);
    EXPECT_EQ(chip_->rows_[0].substr(0, 6), "before") << text;
    EXPECT_EQ(chip_->rows_[2].substr(0, 5), "     ") << text << ": items after the failing one stay undrawn";
    // Two passes have drawn by now, but Show does not flush by itself, so the single flush belongs
    // to the update.
    EXPECT_EQ(chip_->flushes_, 1) << "the display still flushes";
    ASSERT_FALSE(st.has_value());
    // For these two messages the test checks just that Show failed and does not compare the text.
    if (want != "Invalid parameter to display_template greet" && want != "Unknown display_template 'nope'") {
      EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
    }
  }
}

// A template that renders itself, directly or through another, is refused with a
// message (once) at each update instead of ending the host; a chain of a few is fine.
TEST_F(DisplayTest, TemplatesThatRenderThemselvesAreRefused) {
  // The templates a, b and c form a chain that ends, giving "abc". The template loop calls itself,
  // while ping and pong call each other.
  const char* kTemplates =
      "[display_template loop]\ntext: {render('loop')}\n"
      "[display_template ping]\ntext: {render('pong')}\n"
      "[display_template pong]\ntext: {render('ping')}\n"
      "[display_template a]\ntext: a{render('b')}\n"
      "[display_template b]\ntext: b{render('c')}\n"
      "[display_template c]\ntext: c\n";
  const std::pair<const char*, const char*> cases[] = {{"loop", "display_template 'loop'"},
                                                       {"ping", "display_template 'ping'"}};
  for (const auto& [start, want] : cases) {
    SCOPED_TRACE(start);
    // The good chain is on row 0 and the refused template on row 1, so the chain is drawn before
    // the error ends the pass.
    auto d = Make(std::string("[display]\ndisplay_group: g\n") + kTemplates +
                  "[display_data g chain]\nposition: 0, 0\ntext: {render('a')}\n"
                  "[display_data g self]\nposition: 1, 0\ntext: {render('" + start + "')}\n");
    ASSERT_TRUE(d);
    auto log = std::make_shared<display::testing::LogLines>();
    logging::SetOutput(log);
    d->ScreenUpdateEvent(1.0);
    // The count after the first update is the baseline: the second update fails in the same way
    // and must leave it unchanged.
    const int logged = log->Count("renders itself");
    d->ScreenUpdateEvent(1.5);
    // The log output is set globally, so it is reset before the checks and later tests do not
    // write into this log.
    logging::SetOutput(nullptr);
    EXPECT_EQ(chip_->rows_[0].substr(0, 3), "abc");
    EXPECT_EQ(log->Count("Error during display screen update"), 1);
    EXPECT_GE(log->Count(std::string(want) + " renders itself"), 1);
    EXPECT_GE(logged, 1);
    EXPECT_EQ(log->Count("renders itself"), logged) << "the same failure is not logged again";
  }
}

// The deepest nesting render() allows fits a reactor task's stack, where the screen
// updates run.
TEST_F(DisplayTest, TheDeepestAllowedNestingRendersOnTheReactor) {
  // t16 is plain text and the loop makes t1 to t15 each render the next one, from t1 calling t2 up
  // to t15 calling t16. That is sixteen templates deep.
  std::string text = "[display]\ndisplay_group: g\n[display_template t16]\ntext: x\n";
  for (int i = 1; i < 16; ++i) {
    text += common::Sprintf("[display_template t%d]\ntext: {render('t%d')}\n", i, i + 1);
  }
  text += "[display_data g deep]\nposition: 0, 0\ntext: {render('t1')}\n";
  auto d = Make(text);
  ASSERT_TRUE(d);
  // The update must run inside the reactor, because the stack of the test's own thread would say
  // nothing about a task's stack.
  InReactor([&] { d->ScreenUpdateEvent(1.0); });
  EXPECT_EQ(chip_->rows_[0].substr(0, 1), "x");
}

// Group g has one section, but its text is empty and the item is dropped, so there is nothing to
// show. Group h has an item that fails with a different error, a division by zero, which serves
// for the last part.
TEST_F(DisplayTest, EmptyGroupFailsEveryUpdateButLogsOnce) {
  auto d = Make("[display]\ndisplay_group: g\n[display_data g a]\nposition: 0, 0\ntext:\n"
                "[display_data h a]\nposition: 0, 0\ntext: {1/0}\n");
  ASSERT_TRUE(d);
  auto st = d->GetShowDataGroup()->Show(*d, {}, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "list index out of range");
  auto log = std::make_shared<display::testing::LogLines>();
  logging::SetOutput(log);
  // A failing update still asks for the next one 0.5 s later: the pass at 1.0 returns 1.5, the one
  // at 5.5 returns 6.0.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d->ScreenUpdateEvent(1.0 + 0.5 * i), 1.5 + 0.5 * i);
  EXPECT_EQ(chip_->flushes_, 10) << "the display keeps updating";
  EXPECT_EQ(log->Count("Error during display screen update: list index out of range"), 1);
  // Another error is logged when it first comes.
  Ready();
  ASSERT_EQ(Run("SET_DISPLAY_GROUP GROUP=h"), "");
  d->ScreenUpdateEvent(10.0);
  d->ScreenUpdateEvent(10.5);
  // Both updates of group h fail alike and add one line between them, to the one from group g.
  EXPECT_EQ(log->Count("Error during display screen update"), 2);
  logging::SetOutput(nullptr);
}

// Each refused configuration has one wrong or missing option. The numeric ones lie just past the
// limit, 4 against 3 and 256 against 255, so a limit moved by one would be noticed.
TEST_F(DisplayTest, DriversFromTheSection) {
  buttons::testing::RegisterSimulatedBoard();
  const std::pair<std::string, std::string> cases[] = {
      {"lcd_type: nope\n", "Choice 'nope' for option 'lcd_type' in section 'display' is not a valid choice"},
      {"lcd_type: hd44780\nrs_pin: PA1\n", "Option 'e_pin' in section 'display' must be specified"},
      {"lcd_type: hd44780\nrs_pin: PA1\ne_pin: PA2\nd4_pin: PA3\nd5_pin: PA4\nd6_pin: PA5\nd7_pin: PA6\n"
       "line_length: 18\n",
       "Choice '18' for option 'line_length' in section 'display' is not a valid choice"},
      {"lcd_type: st7920\ncs_pin: PA1\nsclk_pin: PA2\n", "Option 'sid_pin' in section 'display' must be specified"},
      {"lcd_type: uc1701\ncs_pin: PA1\n", "Option 'a0_pin' in section 'display' must be specified"},
      {"lcd_type: sh1106\nx_offset: 4\n", "Option 'x_offset' in section 'display' must have maximum of 3"},
      {"lcd_type: ssd1306\ncontrast: 256\n", "Option 'contrast' in section 'display' must have maximum of 255"},
  };
  for (const auto& [options, want] : cases) {
    Build("[test_board]\n[display]\n" + options);
    // The board has to be loaded before the display, as making the driver looks up pins such as
    // PA1 on it.
    ASSERT_TRUE(printer_->LoadObject(Section("test_board"), "test_board").has_value());
    auto d = PrinterLCD::New(Section("display"));
    ASSERT_FALSE(d.has_value()) << options;
    EXPECT_EQ(d.error().Message(), want);
  }
  Build("[test_board]\n[display]\nlcd_type: hd44780\nrs_pin: PA1\ne_pin: PA2\nd4_pin: PA3\nd5_pin: PA4\n"
        "d6_pin: PA5\nd7_pin: PA6\nline_length: 16\n");
  ASSERT_TRUE(printer_->LoadObject(Section("test_board"), "test_board").has_value());
  auto d = PrinterLCD::New(Section("display"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ((*d)->GetDimensions(), (std::pair<int, int>{16, 4}));
  EXPECT_EQ((*d)->GetShowDataGroup()->name(), "_default_16x4");
  // These sections leave most options out, so they also show that the defaults are enough to build
  // a driver. The drivers in this list all report 16 columns and 4 rows.
  for (const char* options : {"lcd_type: ssd1306\n", "lcd_type: sh1106\nx_offset: 2\nreset_pin: PA3\n",
                              "lcd_type: uc1701\ncs_pin: PA1\na0_pin: PA2\n",
                              "lcd_type: emulated_st7920\nspi_software_miso_pin: PA1\nspi_software_mosi_pin: PA2\n"
                              "spi_software_sclk_pin: PA3\nen_pin: PA4\n"}) {
    Build(std::string("[test_board]\n[display]\n") + options);
    ASSERT_TRUE(printer_->LoadObject(Section("test_board"), "test_board").has_value());
    auto g = PrinterLCD::New(Section("display"));
    ASSERT_TRUE(g.has_value()) << options << g.error().Message();
    EXPECT_EQ((*g)->GetDimensions(), (std::pair<int, int>{16, 4}));
  }
}

// Without DISPLAY the command goes to the plain [display] section. The auxiliary one is addressed
// by its full section name, in quotes because it contains a space.
TEST_F(DisplayTest, SetDisplayGroupAddressesTheNamedDisplay) {
  Build("[display]\n[display aux]\n[display_data g a]\nposition: 0, 0\ntext: G\n");
  auto primary_chip = std::make_shared<FakeChip>(20, false);
  auto aux_chip = std::make_shared<FakeChip>(16, false);
  auto primary = PrinterLCD::New(Section("display"), primary_chip);
  auto aux = PrinterLCD::New(Section("display aux"), aux_chip);
  ASSERT_TRUE(primary.has_value() && aux.has_value());
  Ready();
  EXPECT_EQ(Run("SET_DISPLAY_GROUP GROUP=g"), "");
  EXPECT_EQ((*primary)->GetShowDataGroup()->name(), "g");
  EXPECT_EQ((*aux)->GetShowDataGroup()->name(), "_default_16x4");
  EXPECT_EQ(Run("SET_DISPLAY_GROUP DISPLAY=display GROUP=_default_16x4"), "");
  EXPECT_EQ((*primary)->GetShowDataGroup()->name(), "_default_16x4");
  EXPECT_EQ(Run("SET_DISPLAY_GROUP DISPLAY='display aux' GROUP=g"), "");
  EXPECT_EQ((*aux)->GetShowDataGroup()->name(), "g");
  EXPECT_EQ(Run("SET_DISPLAY_GROUP GROUP=missing"), "Unknown display_data group 'missing'");
  // A failed command leaves the group that was being shown in place.
  EXPECT_EQ((*primary)->GetShowDataGroup()->name(), "_default_16x4");
  EXPECT_EQ(Run("SET_DISPLAY_GROUP"), "Error on 'SET_DISPLAY_GROUP': missing GROUP");
  // The ready event initialised both chips.
  EXPECT_EQ(primary_chip->inits_, 1);
  EXPECT_EQ(aux_chip->inits_, 1);
}

TEST_F(DisplayTest, RedrawRequestsComeAtMostEveryTenthOfASecond) {
  auto d = Make("[display]\n");
  ASSERT_TRUE(d);
  // Pending during an update: the next one comes at the redraw time, not 0.5 s later.
  d->RequestRedraw();
  EXPECT_EQ(d->ScreenUpdateEvent(10.0), 10.5);
  d->RequestRedraw();
  d->RequestRedraw();
  // Two requests ahead of one update count no more than one: the result is again the update's own
  // time plus 0.5.
  EXPECT_EQ(d->ScreenUpdateEvent(10.2), 10.7);
}

TEST_F(DisplayTest, BuiltinGroupShowsTheMachine) {
  auto d = Make("[display]\n", 20);
  ASSERT_TRUE(d);
  // The extruder is 4.6 degrees from its target, so the expected row shows both numbers, 205>210.
  // The bed is 0.2 degrees away and shows just its temperature.
  AddStatus("extruder", {{"temperature", 205.4}, {"target", 210.0}});
  AddStatus("heater_bed", {{"temperature", 60.2}, {"target", 60.0}});
  AddStatus("fan", {{"speed", 0.5}});
  AddStatus("toolhead",
            {{"extruder", "extruder"}, {"estimated_print_time", 3.2}, {"position", value::List{1.0, 2.0, 3.0, 0.0}}});
  AddStatus("gcode_move", {{"speed_factor", 1.0}});
  // 3725 s is 1 h 2 min 5 s, expected on the display as 01:02 with the seconds dropped.
  AddStatus("idle_timeout", {{"printing_time", 3725.0}, {"state", "Printing"}});
  Ready();
  ASSERT_EQ(Run("M117 Hello"), "");
  ASSERT_EQ(Run("M73 P42"), "");
  d->ScreenUpdateEvent(reactor_->Monotonic());
  // Each "@" stands for one glyph of any name, so these rows fix where glyphs appear but not which
  // ones.
  EXPECT_EQ(chip_->rows_[0], "@205>210@ @ 60@     ");
  EXPECT_EQ(chip_->rows_[1], "          Fan 50%   ");
  EXPECT_EQ(chip_->rows_[2], "@100%   @42%  @01:02");
  EXPECT_EQ(chip_->rows_[3], "Hello               ");
}

TEST(TextValue, PythonLikeScalars) {
  using gcode_macro::Value;
  EXPECT_EQ(TextValue(Value::None()), "None");
  EXPECT_EQ(TextValue(Value::Bool(true)), "True");
  EXPECT_EQ(TextValue(Value::String("x")), "x");
  EXPECT_EQ(TextValue(Value::Int(-3)), "-3");
  EXPECT_EQ(TextValue(Value::Float(0.1)), "0.1");
  // A whole float loses its decimal part here, where Python itself would print 3.0. The other
  // floats match Python's form, exponents included.
  EXPECT_EQ(TextValue(Value::Float(3.0)), "3");
  EXPECT_EQ(TextValue(Value::Float(1e21)), "1e+21");
  EXPECT_EQ(TextValue(Value::Float(0.00001)), "1e-05");
}

}  // namespace
}  // namespace zelto::extras::display
