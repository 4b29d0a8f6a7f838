/*
 * Drives a text editor with an on-screen keyboard the way a user does, by finding keys through the
 * text they show and running their click handlers. Open requests an edit and runs frames until the
 * window stands and is laid out, and the tests then read the value, the cursor position and the
 * two texts around the cursor. Handlers may replace the keyboard, so keys are looked up again for
 * every tap. Saving and cancelling take effect in a later frame, which is why a Frame call comes
 * before those results are checked.
 */
#include "gui/widgets/input/string_input.h"

#include <gtest/gtest.h>

#include "gui/widgets/input/editor_fixture.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;

class StringInputTest : public EditorTest {
 protected:
  // The order matters: the first frame starts the window, Draw gives the text line its width, and
  // the second frame fits the text to that width. Without the last two steps the checks on
  // shortened text would have no real width behind them.
  void Open(const std::string& start, bool file_name = false) {
    editor_.Request("Имя профиля", start, file_name);
    Frame(editor_);
    ASSERT_TRUE(editor_.HasStarted());
    Draw(glim_.Elements);  // lays the window out
    Frame(editor_);        // the text line follows the laid-out width
  }
  // The rows of the keyboard shown: each key's label ("" for an icon key, "-" for an
  // empty cell) and the row's column values.
  struct Row {
    std::vector<std::string> keys;
    // Holds the gap columns too, so key k has its width at index 2k, while keys holds the keys
    // alone.
    std::vector<double> columns;
  };
  std::vector<Row> Keys() {
    std::vector<Row> rows;
    auto kb = std::dynamic_pointer_cast<g::GridLayout>(editor_.Keyboard());
    for (const auto& e : kb->Elements) {
      auto row = std::dynamic_pointer_cast<g::GridLayout>(e);
      if (!row) continue;
      Row r{{}, row->Columns};
      // Keys and gaps alternate in a row, so the step of two visits cells 0, 2, 4 and passes over
      // the gaps.
      for (std::size_t i = 0; i < row->Elements.size(); i += 2) {
        auto key = std::dynamic_pointer_cast<g::Button>(row->Elements[i]);
        if (!key) {
          r.keys.push_back("-");
          continue;
        }
        auto label = std::dynamic_pointer_cast<g::Text>(key->Element_->GetChildren().at(0));
        r.keys.push_back(label ? label->Value : "");
      }
      rows.push_back(r);
    }
    return rows;
  }
  // Matches the label as displayed, so with caps on "q" is not found and "Q" is. Icon keys have no
  // text to match, so tests call their operations directly.
  std::shared_ptr<g::Button> KeyShowing(const std::string& shown) {
    auto kb = std::dynamic_pointer_cast<g::GridLayout>(editor_.Keyboard());
    for (const auto& e : kb->Elements) {
      auto row = std::dynamic_pointer_cast<g::GridLayout>(e);
      if (!row) continue;
      for (const auto& cell : row->Elements) {
        auto key = std::dynamic_pointer_cast<g::Button>(cell);
        if (!key) continue;
        auto label = std::dynamic_pointer_cast<g::Text>(key->Element_->GetChildren().at(0));
        if (label && label->Value == shown) return key;
      }
    }
    return nullptr;
  }
  void Tap(const std::string& shown) {
    auto key = KeyShowing(shown);
    ASSERT_TRUE(key) << shown;
    // The local pointer keeps the key alive while its handler runs, even if the handler rebuilds
    // the keyboard.
    key->OnClickEvent(*key);
  }
  InputString editor_;
};

TEST_F(StringInputTest, InsertsAtTheCursor) {
  Open("abc");
  EXPECT_EQ(editor_.CursorPos(), 3);
  Tap("<");
  Tap("<");
  Tap("x");
  EXPECT_EQ(editor_.Value(), "axbc");
  EXPECT_EQ(editor_.CursorPos(), 2);
  EXPECT_EQ(editor_.BeforeCursor()->Value, "ax");
  EXPECT_EQ(editor_.AfterCursor()->Value, "bc");
  Tap("—");  // the space key
  EXPECT_EQ(editor_.Value(), "ax bc");
  // The cursor stands at 3 after the space, so five steps left also check that it stops at 0.
  for (int i = 0; i < 5; ++i) Tap("<");
  editor_.delChar();  // at position 0: nothing
  EXPECT_EQ(editor_.Value(), "ax bc");
}

TEST_F(StringInputTest, LayoutsCapsAndLanguage) {
  Open("");
  auto rows = Keys();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].keys, (std::vector<std::string>{"123", "q", "w", "e", "r", "t", "y", "u", "i", "o", "p", ""}));
  // √n × 100 for each key and 4 px between them.
  EXPECT_EQ(rows[3].columns[0], -std::sqrt(2.0) * 100);
  EXPECT_EQ(rows[3].columns[1], 4);
  EXPECT_EQ(rows[3].columns[2], -std::sqrt(11.0) * 100);
  Tap("CAPS");
  EXPECT_EQ(Keys()[0].keys[1], "Q");
  // The key inserts the letter in the case it shows, and caps stays on afterwards: the Russian
  // layout below still opens with a capital.
  Tap("Q");
  EXPECT_EQ(editor_.Value(), "Q");
  Tap("123");
  EXPECT_EQ(Keys()[0].keys, (std::vector<std::string>{"ABC", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", ""}));
  EXPECT_EQ(Keys()[1].keys.back(), "=");  // no language key here
  Tap("ABC");
  editor_.toggleLanguage();
  EXPECT_EQ(Keys()[0].keys[1], "Й");
  Tap("123");
  Tap("ABC");
  EXPECT_EQ(Keys()[0].keys[1], "Й");  // back to the letters last shown
  editor_.toggleLanguage();
  EXPECT_EQ(Keys()[0].keys[1], "Q");
  Tap("CAPS");
  EXPECT_EQ(Keys()[0].keys[1], "q");
}

TEST_F(StringInputTest, FileNameModeLeavesOutRefusedCharacters) {
  Open("", true);
  auto rows = Keys();
  EXPECT_EQ(rows[2].keys, (std::vector<std::string>{"-", "_", "z", "x", "c", "v", "b", "n", "m", "-", "-"}));
  // The empty cells keep their width.
  EXPECT_EQ(rows[2].columns.back(), -std::sqrt(3.0) * 100);
  Tap("123");
  EXPECT_EQ(Keys()[2].keys, (std::vector<std::string>{"-", "-", "-", "'", "-", ";", "!", "-", "-", "-"}));
  EXPECT_EQ(Keys()[1].keys[8], "-");  // no slash
}

TEST_F(StringInputTest, RussianTextCountsLetters) {
  Open("привет");
  EXPECT_EQ(editor_.CursorPos(), 6);
  editor_.delChar();
  EXPECT_EQ(editor_.Value(), "приве");
  // From position 5 one call moves two letters to 3, so the next insert lands between "при" and
  // "ве". Counted in bytes, the same step would move one Cyrillic letter.
  editor_.moveCursor(-2);
  editor_.appendChar("Ё");
  EXPECT_EQ(editor_.Value(), "приЁве");
}

TEST_F(StringInputTest, ALongTextShowsAWindowAroundTheCursor) {
  std::string text;
  // The running alphabet makes a window shifted by one letter fail the comparisons below. The
  // letters are ASCII, so byte sizes equal character counts here.
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  Open(text);
  const std::string before = editor_.BeforeCursor()->Value;
  ASSERT_EQ(before.substr(0, 3), "...");
  EXPECT_EQ(text.substr(text.size() - (before.size() - 3)), before.substr(3));
  EXPECT_EQ(editor_.AfterCursor()->Value, "");
  // A hundred steps bring the cursor from the end to 0, so the window has to follow it and the
  // dots change sides.
  for (int i = 0; i < 100; ++i) editor_.moveCursor(-1);
  EXPECT_EQ(editor_.BeforeCursor()->Value, "");
  const std::string after = editor_.AfterCursor()->Value;
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after.substr(after.size() - 3), "...");
  EXPECT_EQ(text.substr(0, after.size() - 3), after.substr(0, after.size() - 3));
}

TEST_F(StringInputTest, TheCursorBlinksAndSaveAndBack) {
  Open("abc");
  auto cursor = editor_.Cursor();
  EXPECT_EQ(cursor->Color_.A, 255);
  for (int i = 0; i < 38; ++i) Frame(editor_);  // 0.608 s
  EXPECT_EQ(cursor->Color_.A, 0);
  for (int i = 0; i < 38; ++i) Frame(editor_);
  EXPECT_EQ(cursor->Color_.A, 255);
  std::vector<std::string> saved;
  editor_.OnInputFinishCallback([&](const std::string& s) { saved.push_back(s); });
  Tap("d");
  editor_.save();
  Frame(editor_);
  EXPECT_EQ(saved, (std::vector<std::string>{"abcd"}));
  EXPECT_TRUE(ScreenShown());
  Open("xyz");
  Tap("q");
  editor_.cancel();
  Frame(editor_);
  // The callback set before the second Open is still in place, so a count of one shows that
  // cancelling did not call it.
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(editor_.Value(), "xyzq");  // the edited text stays
}

}  // namespace
}  // namespace varnod::gui::widgets::input
