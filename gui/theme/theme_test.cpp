/*
 * Exercises the theme code from three sides: the hue and blue-factor arithmetic on the stock
 * palette, the JSON form of a theme, and the choice of theme at start. The arithmetic tests work
 * on values alone, while the file tests load from a fresh temporary directory that is removed when
 * the test ends. Many expected themes come from gThemeStockWithHueShift itself, so its unshifted
 * output is pinned first against literal colours. The last test changes the options shared by the
 * whole process and puts them back.
 */
#include "gui/theme/theme.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace varnod::gui::theme {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "theme_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ThemeTest, StockThemeWithoutShiftIsThePalette) {
  const Theme t = gThemeStockWithHueShift(0, 1);
  EXPECT_EQ(t.White, (Color{255, 255, 255, 255}));
  EXPECT_EQ(t.Accent, (Color{100, 127, 255, 255}));
  EXPECT_EQ(t.Pressed, (Color{57, 82, 200, 255}));
  EXPECT_EQ(t.Disabled, (Color{163, 165, 176, 255}));
  EXPECT_EQ(t.Dark, (Color{44, 44, 54, 255}));
  EXPECT_EQ(t.Basic, (Color{126, 128, 141, 255}));
  EXPECT_EQ(t.Back, (Color{85, 87, 99, 255}));
  EXPECT_EQ(t.Counter, (Color{70, 72, 84, 255}));
  EXPECT_EQ(t.Darkness, (Color{34, 34, 42, 255}));
  EXPECT_EQ(t.Light, (Color{220, 220, 220, 255}));
  // Log has the red, green and blue of Pressed with alpha 25.
  EXPECT_EQ(t.Log, (Color{57, 82, 200, 25}));
  EXPECT_EQ(t.CounterA, (Color{255, 203, 78, 255}));
}

TEST(ThemeTest, HueShiftKeepsGreysAndFullTurnsAndMovesColours) {
  const Color accent{100, 127, 255, 255};
  EXPECT_EQ(ShiftHue(accent, 360), ShiftHue(accent, 0));
  EXPECT_EQ(ShiftHue(accent, -360), ShiftHue(accent, 0));
  EXPECT_EQ(ShiftHue(accent, 0), accent);  // the round trip is exact for the palette
  EXPECT_EQ(ShiftHue(accent, 720 + 90), ShiftHue(accent, 90));
  // White and Light have equal red, green and blue, so there is no hue to turn and they must come
  // through these angles unchanged.
  for (double deg : {0.0, 45.0, 120.0, 200.0, 359.0}) {
    const Theme t = gThemeStockWithHueShift(deg, 1);
    EXPECT_EQ(t.White, (Color{255, 255, 255, 255})) << deg;
    EXPECT_EQ(t.Light, (Color{220, 220, 220, 255})) << deg;
  }
  // A half turn of the blue accent lands in the warm colours, alpha kept.
  const Color turned = ShiftHue(Color{100, 127, 255, 77}, 180);
  EXPECT_GT(turned.R, turned.B);
  EXPECT_EQ(turned.A, 77);
  // Lightness stays within rounding of the original.
  EXPECT_NEAR(rgbToOKLCH(turned.R, turned.G, turned.B).L, rgbToOKLCH(100, 127, 255).L, 0.02);
}

// Stock blue is 255 for Accent and 200 for Pressed. Factor 2 makes the latter 400, whose low eight
// bits are 144.
TEST(ThemeTest, BlueFactorTruncatesBeforeTheShift) {
  const Theme half = gThemeStockWithHueShift(0, 0.5);
  EXPECT_EQ(half.Accent.B, 127);  // 127.5 truncated
  EXPECT_EQ(half.Pressed.B, 100);
  EXPECT_EQ(half.Accent.R, 100);
  // A factor that overflows a byte keeps the low eight bits; a non-finite one is 0.
  EXPECT_EQ(gThemeStockWithHueShift(0, 2).Pressed.B, 400 & 0xFF);
  EXPECT_EQ(gThemeStockWithHueShift(0, std::nan("")).Pressed.B, 0);
}

TEST(ThemeTest, MissingFileIsCreatedWithTheShiftedStockThemeAndThenUsedAsItIs) {
  TempDir dir;
  const std::string path = dir.File("theme.json");
  const Theme first = loadThemeFromFile(path, 90, 1);
  EXPECT_EQ(first, gThemeStockWithHueShift(90, 1));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Slurp(path), EncodeTheme(first));
  // rfind with position 0 can match at the start alone, so this is a prefix check: White is
  // written first, and R first within it.
  EXPECT_EQ(Slurp(path).rfind("{\"White\":{\"R\":", 0), 0u);
  // The next start reads the file whatever the shift says.
  EXPECT_EQ(loadThemeFromFile(path, 0, 1), first);
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ThemeTest, UnreadableFileIsNeverReplaced) {
  TempDir dir;
  // A directory in the file's place cannot be read as a theme: it must stay as it is.
  const std::string path = dir.File("theme.json");
  fs::create_directory(path);
  EXPECT_EQ(loadThemeFromFile(path, 0, 1), gThemeStockWithHueShift(0, 1));
  EXPECT_TRUE(fs::is_directory(path));
}

// A bad channel becomes 0 without touching its neighbours: in the second case R stays 1 while "x",
// 300 and 4.5 turn into 0. Text that is no JSON object gives zeros, and a bad Accent leaves White
// intact.
TEST(ThemeTest, DecodingKeepsWhatTheFileGives) {
  struct Case {
    const char* text;
    Color accent;
    Color white;
  };
  const Case cases[] = {
      {R"({"Accent":{"R":1,"G":2,"B":3,"A":4}})", {1, 2, 3, 4}, {0, 0, 0, 0}},
      {R"({"Accent":{"R":1,"G":"x","B":300,"A":4.5}})", {1, 0, 0, 0}, {0, 0, 0, 0}},
      {R"(not json)", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {R"([1,2])", {0, 0, 0, 0}, {0, 0, 0, 0}},
      {R"({"White":{"R":255,"G":255,"B":255,"A":255},"Accent":7})", {0, 0, 0, 0}, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    const Theme t = DecodeTheme(c.text);
    EXPECT_EQ(t.Accent, c.accent) << c.text;
    EXPECT_EQ(t.White, c.white) << c.text;
    EXPECT_EQ(t.Log, (Color{})) << c.text;
  }
  const Theme stock = gThemeStockWithHueShift(30, 1);
  EXPECT_EQ(DecodeTheme(EncodeTheme(stock)), stock);
}

TEST(ThemeTest, CreateGThemeFollowsTheOptions) {
  TempDir dir;
  // ProcessOptions hands out a reference to shared state, so a copy is kept for the end. EXPECT
  // failures do not leave the test early, so the restoring line is still reached.
  Options saved = ProcessOptions();
  ProcessOptions() = Options{};
  EXPECT_EQ(CreateGTheme(), gThemeStockWithHueShift(0, 1));
  SetHueShift(40);
  EXPECT_EQ(CreateGTheme(), gThemeStockWithHueShift(40, 1));
  ProcessOptions().theme_file = dir.File("t.json");
  {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before CreateGTheme reads it.
    std::ofstream(ProcessOptions().theme_file) << R"({"Accent":{"R":1,"G":2,"B":3,"A":4}})";
  }
  EXPECT_EQ(CreateGTheme().Accent, (Color{1, 2, 3, 4}));
  ProcessOptions() = saved;
}

}  // namespace
}  // namespace varnod::gui::theme
