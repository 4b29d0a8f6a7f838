// The on-screen keyboard editor: a text line with a blinking cursor over a keyboard with
// a Latin, a Russian and a digits-and-symbols layout. Positions count characters (code
// points), never bytes. In file-name mode the keys of characters that may not stand in a
// file name are left out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/text.h"
#include "gui/widgets/input/input.h"

namespace varnod::gui::widgets::input {

using KeyboardLayout = std::vector<std::vector<std::string>>;
const KeyboardLayout& LatinLayout();
const KeyboardLayout& RussianLayout();
const KeyboardLayout& SymbolLayout();

class InputString : public editorWindow {
 public:
  void Request(const std::string& title, const std::string& start, bool file_name);
  void OnInputFinishCallback(std::function<void(const std::string&)> cb) { onInputFinishCallback_ = std::move(cb); }
  const std::string& Value() const { return currentValue_; }

  void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) override;
  void Update(double dt, glimra::Point2D size, const glimra::ElementList& children) override;

  // The editing operations the keys run.
  void appendChar(const std::string& text);
  void delChar();
  void moveCursor(int direction);
  void save();
  void cancel() { shouldCancel_ = true; }
  void toggleNumeric();
  void toggleCaps();
  void toggleLanguage();

  int CursorPos() const { return cursorPos_; }
  int CurrentLayout() const { return currentLayout_; }
  bool IsNumeric() const { return isNumeric_; }
  bool CapsOn() const { return capsOn_; }
  const std::shared_ptr<glimra::Text>& BeforeCursor() const { return textBeforeCursor_; }
  const std::shared_ptr<glimra::Text>& AfterCursor() const { return textAfterCursor_; }
  const std::shared_ptr<glimra::Button>& Cursor() const { return cursor_; }
  const glimra::ElementPtr& Keyboard() const { return currentKb_; }

  // What a key label makes: its key (none for a refused character), whose tap runs the
  // operation the label names.
  std::shared_ptr<glimra::Button> createKey(const std::string& label);
  void recalculateInputField();

 private:
  void doKbRebuild();
  glimra::ElementPtr createKeyboard(const KeyboardLayout& layout);
  double measure(const std::u32string& chars);
  void adjustViewport(int c, double a);
  std::string formatBeforeText(double a);
  std::string formatAfterText(double b);
  std::u32string takeSuffixToFit(const std::u32string& chars, double width, const std::u32string& prefix);
  void closeOverlay();

  std::shared_ptr<glimra::Text> textBeforeCursor_;
  std::shared_ptr<glimra::Text> textAfterCursor_;
  std::shared_ptr<glimra::Text> textMeasurer_;
  std::shared_ptr<glimra::Button> cursor_;
  int currentLayout_ = 0;
  bool isNumeric_ = false;
  std::shared_ptr<glimra::GridLayout> textField_;
  std::string currentValue_;
  std::u32string chars_;  // currentValue_ as characters while the window is open
  int cursorPos_ = 0;
  int visibleStart_ = 0;
  glimra::ElementPtr currentKb_;
  bool isInputtingFileName_ = false;
  bool capsOn_ = false;
  std::function<void(const std::string&)> onInputFinishCallback_;
  double cursorBlinkTimeout_ = 0;
  double lastTextFieldWidth_ = -1;
};

// Characters and back.
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view r);

}  // namespace varnod::gui::widgets::input
