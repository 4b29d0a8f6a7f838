/*
 * Runs two full-screen editors: an IPv4 address typed octet by octet, and a pick from a list.
 * Request stores the data, Start builds the window if openWindow agrees, and the keys then change
 * the stored state. Accepting or choosing calls the callback and raises a flag; the window itself
 * goes away in the next Update. The key handlers capture this, so the editor has to outlive its
 * window. Changes to the address are followed by refresh, which copies the octets, the selection
 * and the Accept state into the widgets.
 */
#include "gui/widgets/input/ip_choice.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/layout.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;
constexpr theme::Color kClear{0, 0, 0, 0};

int OctetValue(const std::string& s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    if (v > 100000) return v;  // past any octet; no overflow
  }
  return v;
}

}  // namespace

// ---- IP address ----

void InputIP::Request(const std::string& title, const std::string& address) {
  title_ = title;
  octets_ = {};
  std::size_t start = 0;
  // Octets without a part stay empty: "192.168.1" gives 192, 168, 1 and "". Of "1.2.3.4.5" the
  // fifth part is not looked at.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = address.find('.', start);
    octets_[i] = address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  selectedOctet_ = 0;
  shouldReplaceOctet_ = true;
  refresh();
}

void InputIP::Start(g::ElementPtr root, g::Glimra* glim, theme::Theme th) {
  if (!openWindow(root, glim, th)) return;
  acceptButton_ = buttons::CreatePrimaryButton("Принять", th, [this](g::Button&) { finalizeInput(); });
  auto style = [&](const std::string& v) {
    return text::NewText(v, text::InputValue(), th.White, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  };
  g::ElementList cells;
  for (int i = 0; i < 4; ++i) {
    octetTexts_[static_cast<std::size_t>(i)] = style("");
    auto b = std::make_shared<g::Button>();
    b->Color_ = kClear;
    b->CornerRadius = 8;
    b->Element_ = octetTexts_[static_cast<std::size_t>(i)];
    b->OnClickEvent = [this, i](g::Button&) { selectOctet(i); };
    octetButtons_[static_cast<std::size_t>(i)] = b;
    if (i > 0) cells.push_back(style("."));
    cells.push_back(b);
  }
  auto field = g::NewGridLayout(std::move(cells), {-3, -1, -3, -1, -3, -1, -3}, {-1});
  auto point = buttons::CreateKeyboardButton(".", th, [this](g::Button&) { nextOctet(); });
  const keypad pad{title_, th, this, field, acceptButton_, nullptr, point, nullptr, nullptr};
  kbRoot_ = pad.create();
  // Only now do all four texts and buttons exist, which refresh relies on once acceptButton_ is
  // set.
  refresh();
  showWindow(kbRoot_);
}

void InputIP::Update(double, g::Point2D, const g::ElementList&) {
  if (!finishing()) return;
  // Cancelling also leads here, without a call of the callback. octets_ is left alone, so the last
  // address can be read until the next Request.
  closeWindow();
  acceptButton_.reset();
  octetTexts_ = {};
  octetButtons_ = {};
}

void InputIP::refresh() {
  // Before Start and after the closing Update there are no widgets, yet Request still comes
  // through here; the Accept button stands for the whole set.
  if (!acceptButton_) return;
  bool complete = true;
  for (std::size_t i = 0; i < 4; ++i) {
    octetTexts_[i]->SetText(octets_[i]);
    const theme::Color c = static_cast<int>(i) == selectedOctet_ ? theme_.Accent : kClear;
    octetButtons_[i]->UpdateColors(c.R, c.G, c.B, c.A);
    complete = complete && !octets_[i].empty();
  }
  acceptButton_->SetDisabled(!complete);
}

void InputIP::selectOctet(int i) {
  selectedOctet_ = i;
  shouldReplaceOctet_ = true;
  refresh();
}

void InputIP::nextOctet() {
  if (selectedOctet_ > 2) return;
  ++selectedOctet_;
  shouldReplaceOctet_ = true;
  refresh();
}

void InputIP::pushNumber(int digit) {
  std::string& octet = octets_[static_cast<std::size_t>(selectedOctet_)];
  // A pending replacement starts from nothing, and a lone 0 is dropped, so 0 and then 5 gives "5"
  // and not "05".
  const std::string base = shouldReplaceOctet_ || octet == "0" ? "" : octet;
  const std::string candidate = base + std::to_string(digit);
  const int value = OctetValue(candidate);
  // Refused before any state changes. Further down, 25 stays selected since 250 still fits, while
  // 26 moves on since 260 does not.
  if (value > 255) return;
  octet = candidate;
  shouldReplaceOctet_ = false;
  // No further digit could fit: on to the next octet.
  if ((candidate.size() == 3 || value * 10 > 254) && selectedOctet_ < 3) {
    ++selectedOctet_;
    shouldReplaceOctet_ = true;
  }
  refresh();
}

void InputIP::eraseLastChar() {
  std::string& octet = octets_[static_cast<std::size_t>(selectedOctet_)];
  if (!octet.empty()) {
    octet.pop_back();
  } else if (selectedOctet_ > 0) {
    --selectedOctet_;
  }
  // The next digit now extends what is left: "168" erased once and followed by 9 gives "169".
  shouldReplaceOctet_ = false;
  refresh();
}

void InputIP::clearValue() {
  octets_ = {};
  selectedOctet_ = 0;
  shouldReplaceOctet_ = true;
  refresh();
}

void InputIP::finalizeInput() {
  if (onInputFinishCallback_) {
    onInputFinishCallback_(octets_[0] + "." + octets_[1] + "." + octets_[2] + "." + octets_[3]);
  }
  shouldFinalize_ = true;
}

// ---- Choice ----

void InputChoice::Request(const std::string& title, int current, std::vector<std::string> options) {
  title_ = title;
  currentValue_ = current;
  options_ = std::move(options);
}

void InputChoice::Start(g::ElementPtr root, g::Glimra* glim, theme::Theme th) {
  if (!openWindow(root, glim, th)) return;
  g::ElementList items = {buttons::CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, th,
                                                           [this](g::Button&) { back(); })};
  for (std::size_t i = 0; i < options_.size(); ++i) {
    // Each handler keeps its own copy of the index, since i is gone by the time an entry is
    // tapped.
    const int index = static_cast<int>(i);
    items.push_back(buttons::CreateFlatListButtonColored(options_[i], th.White, th,
                                                         [this, index](g::Button&) { choose(index); }));
  }
  auto window = windows::CreateListWindow(title_, items, nullptr, nullptr);
  list_ = window.list;
  showWindow(window.window);
}

void InputChoice::choose(int i) {
  currentValue_ = i;
  if (onInputFinishCallback_) onInputFinishCallback_(i);
  shouldFinalize_ = true;
}

void InputChoice::back() {
  if (onInputFinishCallback_) onInputFinishCallback_(currentValue_);
  shouldFinalize_ = true;
}

void InputChoice::Update(double, g::Point2D, const g::ElementList&) {
  if (!finishing()) return;
  closeWindow();
  list_.reset();
}

}  // namespace varnod::gui::widgets::input
