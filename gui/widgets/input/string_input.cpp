#include "gui/widgets/input/string_input.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/format.h"
#include "common/utf8.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/separator.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;
using artwork::Icon;

// How many characters the text before the cursor is measured on, and the most the
// view left of the cursor spans.
constexpr int kViewChars = 30;
constexpr double kMinWidth = 0.0001;
constexpr double kCursorWidth = 4;
constexpr double kBlinkPeriod = 0.6;

const std::u32string kEllipsis = U"...";

bool IsOneOf(const std::string& s, std::initializer_list<const char*> set) {
  for (const char* c : set) {
    if (s == c) return true;
  }
  return false;
}

std::string RemoveBlanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string MapCase(const std::string& s, bool upper) {
  std::u32string r = ToRunes(s);
  for (char32_t& c : r) c = static_cast<char32_t>(upper ? u_toupper(static_cast<UChar32>(c)) : u_tolower(static_cast<UChar32>(c)));
  return FromRunes(r);
}

}  // namespace

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const common::Rune r = common::DecodeRune(s);
    out.push_back(r.r);
    s.remove_prefix(r.width);
  }
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  for (char32_t c : r) common::AppendRune(out, c);
  return out;
}

const KeyboardLayout& LatinLayout() {
  static const KeyboardLayout l = {
      {"12", "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", "RE"},
      {"CAP", "A", "S", "D", "F", "G", "H", "J", "K", "L", "LANG"},
      {"-", " _", "Z", "X", "C", "V", "B", "N", "M", " , ", " . "},
      {"<-", "[  SPACE  ]", "->"},
  };
  return l;
}

const KeyboardLayout& RussianLayout() {
  static const KeyboardLayout l = {
      {"12", "Й", "Ц", "У", "К", "Е", "Н", "Г", "Ш", "Щ", "З", "Х", "Ъ", "RE"},
      {"CAP", "Ф", "Ы", "В", "А", "П", "Р", "О", "Л", "Д", "Ж", "Э", "LANG"},
      {"-", " _", "Я", "Ч", "С", "М", "И", "Т", "Ь", "Б", "Ю", " , ", " . "},
      {"<-", "[  SPACE  ]", "->"},
  };
  return l;
}

const KeyboardLayout& SymbolLayout() {
  static const KeyboardLayout l = {
      {"AB", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "RE"},
      {"@", "#", "£", "_", "-", "+", "(", ")", "/", "="},
      {"-", "*", "\"", "'", ":", ";", "!", "?", ",", "."},
      {"<-", "[  SPACE  ]", "->"},
  };
  return l;
}

void InputString::Request(const std::string& title, const std::string& start, bool file_name) {
  title_ = title;
  currentValue_ = start;
  isInputtingFileName_ = file_name;
}

void InputString::Start(g::ElementPtr root, g::Glimra* glim, theme::Theme th) {
  if (!openWindow(root, glim, th)) return;
  currentKb_ = std::make_shared<g::Separator>();
  chars_ = ToRunes(currentValue_);
  cursorPos_ = static_cast<int>(chars_.size());
  visibleStart_ = 0;
  lastTextFieldWidth_ = -1;
  auto line = [&](g::HorizontalTextAlign h) {
    return text::NewText("", text::KeyboardValue(), th.White, h, g::AlignMiddle, g::TextFitEllipsis);
  };
  textBeforeCursor_ = line(g::AlignRight);
  textAfterCursor_ = line(g::AlignLeft);
  textMeasurer_ = line(g::AlignLeft);
  cursor_ = std::make_shared<g::Button>();
  cursor_->Color_ = {255, 255, 255, 255};
  cursor_->CornerRadius = 2;
  textField_ = g::NewGridLayout({textBeforeCursor_, cursor_, textAfterCursor_}, {-1, kCursorWidth, -1}, {-1}, true);
  recalculateInputField();
  auto save_key = buttons::CreatePrimaryButton("Сохранить", th, [this](g::Button&) { save(); });
  doKbRebuild();
  auto back = buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Back), 10, th, [this](g::Button&) { cancel(); });
  auto field = g::NewMarginLayout({textField_}, {12, 16});
  field->Background = th.Counter;
  auto content = g::NewGridLayout({field, currentKb_, nullptr}, {-1}, {72, -1, 14});
  auto window = windows::CreateBgGreyWithHeader3(title_, "", th, {back, save_key}, {content});
  // A more compact header than the frame's: a 4 px bottom margin, the row 24 px shorter.
  if (auto header = std::dynamic_pointer_cast<g::MarginLayout>(window->Elements.at(0));
      header && header->Margin.size() == 4) {
    header->Margin[2] = 4;
  }
  window->Rows[0] -= 24;
  showWindow(window);
}

void InputString::Update(double dt, g::Point2D, const g::ElementList&) {
  if (finishing()) {
    closeOverlay();
    return;
  }
  if (!hasStarted_) return;
  if (textField_ && std::abs(textField_->GetSize().X - lastTextFieldWidth_) > 0.5) {
    lastTextFieldWidth_ = textField_->GetSize().X;
    recalculateInputField();
  }
  cursorBlinkTimeout_ += dt;
  if (cursorBlinkTimeout_ > kBlinkPeriod && cursor_) {
    const std::uint8_t alpha = cursor_->Color_.A == 255 ? 0 : 255;
    cursor_->UpdateColors(255, 255, 255, alpha);
    cursorBlinkTimeout_ = 0;
  }
}

void InputString::closeOverlay() {
  closeWindow();
  textField_.reset();
  textBeforeCursor_.reset();
  textAfterCursor_.reset();
  textMeasurer_.reset();
  cursor_.reset();
  currentKb_.reset();
  lastTextFieldWidth_ = 0;
  visibleStart_ = 0;
}

void InputString::save() {
  if (onInputFinishCallback_) onInputFinishCallback_(currentValue_);
  shouldFinalize_ = true;
}

void InputString::toggleNumeric() {
  isNumeric_ = !isNumeric_;
  doKbRebuild();
}

void InputString::toggleCaps() {
  capsOn_ = !capsOn_;
  doKbRebuild();
}

void InputString::toggleLanguage() {
  currentLayout_ = currentLayout_ == 0 ? 1 : 0;
  doKbRebuild();
}

void InputString::appendChar(const std::string& text) {
  const std::u32string add = ToRunes(text);
  cursorPos_ = std::clamp(cursorPos_, 0, static_cast<int>(chars_.size()));
  chars_.insert(static_cast<std::size_t>(cursorPos_), add);
  cursorPos_ += static_cast<int>(add.size());
  currentValue_ = FromRunes(chars_);
  recalculateInputField();
}

void InputString::delChar() {
  cursorPos_ = std::clamp(cursorPos_, 0, static_cast<int>(chars_.size()));
  if (cursorPos_ == 0 || chars_.empty()) return;
  chars_.erase(static_cast<std::size_t>(cursorPos_ - 1), 1);
  --cursorPos_;
  currentValue_ = FromRunes(chars_);
  recalculateInputField();
}

void InputString::moveCursor(int direction) {
  cursorPos_ = std::clamp(cursorPos_ + direction, 0, static_cast<int>(chars_.size()));
  recalculateInputField();
}

std::shared_ptr<g::Button> InputString::createKey(const std::string& label) {
  const std::string key = RemoveBlanks(label);
  const theme::Theme& th = theme_;
  auto special = [&](const std::string& shown, std::function<void()> run) {
    return buttons::CreateStringSpecialButton(shown, th, [run = std::move(run)](g::Button&) { run(); });
  };
  if (key == "12") return special("123", [this] { toggleNumeric(); });
  if (key == "AB") return special("ABC", [this] { toggleNumeric(); });
  if (key == "CAP") return special("CAPS", [this] { toggleCaps(); });
  if (key == "<-") return special("<", [this] { moveCursor(-1); });
  if (key == "->") return special(">", [this] { moveCursor(1); });
  if (key == "[SPACE]") return special("—", [this] { appendChar(" "); });
  if (key == "RE") {
    return buttons::CreateStringKeyboardEraserButton(artwork::IconBytes(Icon::Erase), th,
                                                     [this](g::Button&) { delChar(); });
  }
  if (key == "LANG") {
    return buttons::CreateStringKeyboardEraserButton(artwork::IconBytes(Icon::Globe), th,
                                                     [this](g::Button&) { toggleLanguage(); });
  }
  if (IsOneOf(key, {"_", "@", ";", "=", "-", "(", ")", "+", "#", "'", "!", "£"})) {
    return special(key, [this, key] { appendChar(key); });
  }
  if (IsOneOf(key, {"\\", "|", "<", ">", "?", "/", ":", ",", ".", "*", "\""})) {
    // Characters a file name may not hold have no key in file-name mode.
    if (isInputtingFileName_) return nullptr;
    return special(key, [this, key] { appendChar(key); });
  }
  const std::string shown = MapCase(key, capsOn_);
  return buttons::CreateStringKeyboardButton(shown, th, [this, shown](g::Button&) { appendChar(shown); });
}

g::ElementPtr InputString::createKeyboard(const KeyboardLayout& layout) {
  g::ElementList rows = {nullptr};
  std::vector<double> heights = {4};
  for (std::size_t r = 0; r < layout.size(); ++r) {
    g::ElementList cells;
    std::vector<double> columns;
    double total = 0;
    for (const std::string& label : layout[r]) {
      double weight = 0;
      g::ElementPtr cell;
      if (label.rfind(";;", 0) == 0) {
        int n = 0;
        const char* begin = label.data() + 2;
        const auto [end, ec] = std::from_chars(begin, label.data() + label.size(), n);
        if (ec != std::errc() || end != label.data() + label.size()) continue;
        weight = std::sqrt(static_cast<double>(n));
      } else {
        weight = std::sqrt(static_cast<double>(ToRunes(label).size()));
        cell = createKey(label);
      }
      if (!cells.empty()) {
        cells.push_back(nullptr);
        columns.push_back(4);
      }
      cells.push_back(cell);
      columns.push_back(-(weight * 100));
      total += weight;
    }
    g::GuiLog(common::Sprintf("row %d : %v", static_cast<int>(r), total));
    rows.push_back(g::NewGridLayout(std::move(cells), std::move(columns), {-1}, true));
    rows.push_back(nullptr);
    heights.insert(heights.end(), {-1, 4});
  }
  return g::NewGridLayout(std::move(rows), {-1}, std::move(heights));
}

void InputString::doKbRebuild() {
  const KeyboardLayout& layout = isNumeric_ ? SymbolLayout() : currentLayout_ == 0 ? LatinLayout() : RussianLayout();
  g::ElementPtr kb = createKeyboard(layout);
  // The first keyboard replaces a placeholder that is not in the tree yet.
  if (currentKb_ && glim_) glim_->ReplaceElement(currentKb_, kb);
  currentKb_ = kb;
}

double InputString::measure(const std::u32string& chars) {
  if (!textMeasurer_) return 0;
  textMeasurer_->Value = FromRunes(chars);
  return textMeasurer_->GetPreferredSize().X;
}

std::u32string InputString::takeSuffixToFit(const std::u32string& chars, double width, const std::u32string& prefix) {
  // The longest tail that fits (with `prefix` in front of it).
  for (std::size_t n = chars.size(); n > 0; --n) {
    const std::u32string tail = chars.substr(chars.size() - n);
    if (measure(prefix + tail) <= width) return tail;
  }
  return {};
}

void InputString::adjustViewport(int c, double a) {
  visibleStart_ = std::clamp(visibleStart_, 0, c);
  if (c - visibleStart_ > kViewChars) visibleStart_ = c - kViewChars;
  auto span = [&](int from) { return chars_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(c - from)); };
  while (visibleStart_ < c && measure(span(visibleStart_)) > a) ++visibleStart_;
  while (visibleStart_ > 0 && c - visibleStart_ < kViewChars && measure(span(visibleStart_ - 1)) <= a) --visibleStart_;
}

std::string InputString::formatBeforeText(double a) {
  const std::u32string visible =
      chars_.substr(static_cast<std::size_t>(visibleStart_), static_cast<std::size_t>(cursorPos_ - visibleStart_));
  if (visibleStart_ == 0) return FromRunes(takeSuffixToFit(visible, a, U""));
  const std::u32string tail = takeSuffixToFit(visible, a, kEllipsis);
  if (!tail.empty()) return FromRunes(kEllipsis + tail);
  return measure(kEllipsis) <= a ? FromRunes(kEllipsis) : "";
}

std::string InputString::formatAfterText(double b) {
  if (b <= 0) return "";
  const std::u32string after = chars_.substr(static_cast<std::size_t>(cursorPos_));
  if (measure(after) <= b) return FromRunes(after);
  for (std::size_t n = after.size(); n > 0; --n) {
    const std::u32string head = after.substr(0, n);
    if (measure(head + kEllipsis) <= b) return FromRunes(head + kEllipsis);
  }
  return measure(kEllipsis) <= b ? FromRunes(kEllipsis) : "";
}

void InputString::recalculateInputField() {
  if (!textBeforeCursor_ || !textAfterCursor_) return;
  cursorPos_ = std::clamp(cursorPos_, 0, static_cast<int>(chars_.size()));
  const int first = std::max(0, cursorPos_ - kViewChars);
  double a = std::max(measure(chars_.substr(static_cast<std::size_t>(first),
                                            static_cast<std::size_t>(cursorPos_ - first))),
                      kMinWidth);
  double b = 0;
  if (textField_) {
    const double w = textField_->GetSize().X;
    if (w > 0) {
      a = std::min(a, std::max(w - kCursorWidth - kMinWidth, kMinWidth));
      b = std::max(w - a - kCursorWidth, kMinWidth);
    }
    textField_->Columns = {a, kCursorWidth, -1};
    textField_->RequestLayoutUpdate();
  }
  if (a > 0) adjustViewport(cursorPos_, a);
  textBeforeCursor_->SetText(formatBeforeText(a));
  textAfterCursor_->SetText(formatAfterText(b));
}

}  // namespace varnod::gui::widgets::input
