#include "gui/widgets/input/numeric.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "gui/glimra/layout.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;
constexpr theme::Color kOutOfRange{220, 70, 70, 255};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool Unparseable(std::string_view s) { return s.empty() || s == "-" || s == "." || s == "-."; }

// A leading "-" split off.
std::pair<std::string, std::string> SplitSign(const std::string& s) {
  if (!s.empty() && s[0] == '-') return {"-", s.substr(1)};
  return {"", s};
}

}  // namespace

std::string formatValue(std::int32_t v) { return std::to_string(v); }

std::string formatValue(double v) {
  if (v == 0) return "0";  // -0 included: a zero has no sign to show
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::optional<std::int32_t> parseInt32(std::string_view text) {
  std::string_view s = Trim(text);
  if (Unparseable(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseReal(std::string_view text) {
  std::string_view s = Trim(text);
  if (Unparseable(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int decimalCount(std::string_view text) {
  const auto dot = text.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

template <typename T>
std::optional<T> InputNumeric<T>::parse(std::string_view text) {
  if constexpr (std::is_same_v<T, double>) {
    return parseReal(text);
  } else {
    return parseInt32(text);
  }
}

template <typename T>
T InputNumeric<T>::fromFloat(double v) {
  if constexpr (std::is_same_v<T, double>) {
    // A typed "-0" is a step on the way to a negative number; accepted, it is zero, and
    // an owner that keeps the sign bit would show or store "-0".
    return v == 0 ? 0.0 : v;
  } else {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
  }
}

template <typename T>
void InputNumeric<T>::Request(const std::string& title, const std::string& unit, T start, T lower, T higher, T step) {
  title_ = title;
  unit_ = unit;
  startValue_ = start;
  lowerBound_ = lower;
  higherBound_ = higher;
  step_ = step;
  showRange_ = true;
}

template <typename T>
void InputNumeric<T>::RequestUnbounded(const std::string& title, const std::string& unit, T start, T step) {
  Request(title, unit, start, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max(), step);
  showRange_ = false;
}

template <typename T>
T InputNumeric<T>::clampValue(double v) const {
  const double lo = static_cast<double>(low()), hi = static_cast<double>(high());
  return fromFloat(v < lo ? lo : v > hi ? hi : v);
}

template <typename T>
bool InputNumeric<T>::isOutOfRange() const {
  const T v = parsedOrZero();
  return v < low() || v > high();
}

template <typename T>
void InputNumeric<T>::applyValue(T v) {
  setBuffer(formatValue(clampValue(static_cast<double>(v))));
}

template <typename T>
void InputNumeric<T>::setBuffer(std::string text) {
  valueBuffer_ = std::move(text);
  if (!textField_) return;
  const bool out = isOutOfRange();
  textField_->SetColor(out ? kOutOfRange : theme_.White);
  if (rangeField_) rangeField_->SetColor(out ? kOutOfRange : theme_.Disabled);
  textField_->SetText(valueBuffer_);
  if (acceptButton_) acceptButton_->SetDisabled(out);
}

template <typename T>
std::string InputNumeric<T>::getRangeString() const {
  return common::Sprintf("%s...%s %s", formatValue(lowerBound_), formatValue(higherBound_), unit_);
}

template <typename T>
T InputNumeric<T>::normalizedStep() const {
  const T s = step_ < T{} ? static_cast<T>(-step_) : step_;
  return s == T{} ? T{1} : s;
}

template <typename T>
void InputNumeric<T>::Start(g::ElementPtr root, g::Glimra* glim, theme::Theme th) {
  if (!openWindow(root, glim, th)) return;
  textField_.reset();
  applyValue(startValue_);
  textField_ = text::NewText(valueBuffer_, text::KeyboardValue(), th.White, g::AlignRight, g::AlignMiddle,
                             g::TextFitEllipsis);
  rangeField_ = text::NewText(showRange_ ? getRangeString() : "", text::Keyboard(), th.Disabled, g::AlignRight,
                              g::AlignMiddle, g::TextFitEllipsis);
  acceptButton_ = buttons::CreatePrimaryButton("Принять", th, [this](g::Button&) { finalizeInput(); });
  signKey_.reset();
  if (low() < T{}) signKey_ = buttons::CreateKeyboardSpecialButton("-", th, [this](g::Button&) { toggleSign(); });
  g::ElementPtr point;
  if constexpr (std::is_same_v<T, double>) {
    point = buttons::CreateKeyboardButton(".", th, [this](g::Button&) { pushDecimalPoint(); });
  }
  auto range_cell = g::NewGridLayout({rangeField_, nullptr}, {-1}, {-1, -1});
  const std::string step = formatValue(step_);
  minus_ = buttons::CreateDarkDefaultSmallButton(common::Sprintf("-%s", step), th, [this](g::Button&) { applyStep(-1); });
  plus_ = buttons::CreateDarkDefaultSmallButton(common::Sprintf("+%s", step), th, [this](g::Button&) { applyStep(1); });
  auto steps = g::NewGridLayout({minus_, nullptr, plus_, nullptr, nullptr, nullptr}, {-1, 2, -1}, {-3, -2});
  const keypad pad{title_, th, this, textField_, acceptButton_, signKey_, point, range_cell, steps};
  kbRoot_ = pad.create();
  setBuffer(valueBuffer_);
  showWindow(kbRoot_);
}

template <typename T>
void InputNumeric<T>::Update(double, g::Point2D, const g::ElementList&) {
  if (finishing()) closeOverlay();
}

template <typename T>
void InputNumeric<T>::closeOverlay() {
  closeWindow();
  textField_.reset();
  rangeField_.reset();
  acceptButton_.reset();
  signKey_.reset();
  minus_.reset();
  plus_.reset();
}

template <typename T>
void InputNumeric<T>::pushNumber(int digit) {
  auto [sign, rest] = SplitSign(valueBuffer_);
  if (rest == "0") rest.clear();
  const std::string candidate = sign + rest + std::to_string(digit);
  if (!parse(candidate) || decimalCount(candidate) >= 6) return;
  setBuffer(candidate);
}

template <typename T>
void InputNumeric<T>::pushDecimalPoint() {
  if (valueBuffer_.find('.') != std::string::npos) return;
  auto [sign, rest] = SplitSign(valueBuffer_);
  setBuffer(sign + (rest.empty() ? "0" : rest) + ".");
}

template <typename T>
void InputNumeric<T>::toggleSign() {
  if (!valueBuffer_.empty() && valueBuffer_[0] == '-') {
    const std::string rest = valueBuffer_.substr(1);
    setBuffer(rest.empty() || rest == "0" ? "0" : rest);
    return;
  }
  setBuffer(valueBuffer_ == "0" ? "-" : "-" + valueBuffer_);
}

template <typename T>
void InputNumeric<T>::eraseLastChar() {
  if (valueBuffer_.size() <= 1 || (valueBuffer_.size() == 2 && valueBuffer_[0] == '-')) {
    setBuffer("0");
    return;
  }
  setBuffer(valueBuffer_.substr(0, valueBuffer_.size() - 1));
}

template <typename T>
void InputNumeric<T>::applyStep(int direction) {
  const double v = static_cast<double>(parsedOrZero());
  const double s = static_cast<double>(normalizedStep());
  const int d = std::max(decimalCount(formatValue(step_)), decimalCount(valueBuffer_));
  const double p = std::pow(10.0, d);
  // Rounded to the decimals in play, so 0.1 + 0.2 gives 0.3 and no rounding tail.
  applyValue(fromFloat(std::round(p * (v + direction * s)) / p));
}

template <typename T>
void InputNumeric<T>::finalizeInput() {
  const T v = clampValue(static_cast<double>(parsedOrZero()));
  currentValue_ = v;
  valueBuffer_ = formatValue(v);
  if (textField_) textField_->SetText(valueBuffer_);
  if (onInputFinishCallback_) onInputFinishCallback_(v);
  shouldFinalize_ = true;
}

template class InputNumeric<std::int32_t>;
template class InputNumeric<double>;

}  // namespace varnod::gui::widgets::input
