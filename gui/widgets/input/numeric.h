// The numeric editor: a whole number (32-bit) or a real number in a range, typed on the
// keypad, with step keys and a range line; out-of-range values show in red and cannot be
// accepted. One design over both value types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/glimra/button.h"
#include "gui/glimra/text.h"
#include "gui/widgets/input/input.h"
#include "gui/widgets/input/keypad.h"

namespace varnod::gui::widgets::input {

// Text of a value: a plain integer, or the shortest decimal that reads back to the same
// double, never with an exponent (0.1, 2, 1.25).
std::string formatValue(std::int32_t v);
std::string formatValue(double v);
// Reads a value, trimmed; an empty text, "-", "." and "-." fail, as do values beyond the
// type. A failure reads as 0 with no value.
std::optional<std::int32_t> parseInt32(std::string_view text);
std::optional<double> parseReal(std::string_view text);
// The number of characters after the first "." (0 without one).
int decimalCount(std::string_view text);

template <typename T>
class InputNumeric : public editorWindow, public keypadInput {
 public:
  void Request(const std::string& title, const std::string& unit, T start, T lower, T higher, T step);
  // The type's own limits as bounds and no range line.
  void RequestUnbounded(const std::string& title, const std::string& unit, T start, T step);
  void OnInputFinishCallback(std::function<void(T)> cb) { onInputFinishCallback_ = std::move(cb); }
  T Value() const { return currentValue_; }

  void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) override;
  void Update(double dt, glimra::Point2D size, const glimra::ElementList& children) override;

  void cancelInput() override { shouldCancel_ = true; }
  void clearValue() override { setBuffer("0"); }
  void eraseLastChar() override;
  void pushNumber(int digit) override;
  void pushDecimalPoint();
  void toggleSign();
  void applyStep(int direction);
  void finalizeInput();

  const std::string& Buffer() const { return valueBuffer_; }
  const std::shared_ptr<glimra::Text>& TextField() const { return textField_; }
  const std::shared_ptr<glimra::Text>& RangeField() const { return rangeField_; }
  const std::shared_ptr<glimra::Button>& AcceptButton() const { return acceptButton_; }
  bool HasSignKey() const { return signKey_ != nullptr; }
  const std::shared_ptr<glimra::Button>& StepKey(int direction) const { return direction < 0 ? minus_ : plus_; }

 private:
  static std::optional<T> parse(std::string_view text);
  static T fromFloat(double v);
  T low() const { return lowerBound_ < higherBound_ ? lowerBound_ : higherBound_; }
  T high() const { return lowerBound_ < higherBound_ ? higherBound_ : lowerBound_; }
  T parsedOrZero() const { return parse(valueBuffer_).value_or(T{}); }
  T clampValue(double v) const;
  bool isOutOfRange() const;
  void applyValue(T v);
  void setBuffer(std::string text);
  std::string getRangeString() const;
  T normalizedStep() const;
  void closeOverlay();

  std::shared_ptr<glimra::Text> textField_;
  std::shared_ptr<glimra::Text> rangeField_;
  std::shared_ptr<glimra::Button> acceptButton_;
  std::shared_ptr<glimra::Button> signKey_, minus_, plus_;
  T currentValue_{};
  std::string valueBuffer_ = "0";
  std::string unit_;
  T startValue_{};
  T lowerBound_{};
  T higherBound_{};
  T step_{};
  bool showRange_ = false;
  std::function<void(T)> onInputFinishCallback_;
};

using InputInt = InputNumeric<std::int32_t>;
using InputReal = InputNumeric<double>;

extern template class InputNumeric<std::int32_t>;
extern template class InputNumeric<double>;

}  // namespace varnod::gui::widgets::input
