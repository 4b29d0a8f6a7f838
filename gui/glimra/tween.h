// A value that runs from a start to an end over a duration along an easing curve,
// advanced by elapsed time.
#pragma once

#include <chrono>
#include <cmath>

namespace varnod::gui::glimra {

class Tween {
 public:
  enum class Easing { kExpoOut, kSineInOut };

  Tween(double begin, double end, std::chrono::milliseconds duration, Easing easing = Easing::kExpoOut)
      : begin_(begin), end_(end), duration_(duration), easing_(easing) {}

  // The value after `elapsed` whole milliseconds, and whether the tween has finished
  // (from the duration on the value is exactly the end).
  std::pair<double, bool> At(std::chrono::milliseconds elapsed) const {
    const double d = static_cast<double>(duration_.count());
    const double t = static_cast<double>(elapsed.count());
    if (t >= d) return {end_, true};
    // The change is single precision, as the animations of the panels were tuned with.
    const double change = static_cast<float>(end_ - begin_);
    const double p = t < 0 ? 0 : t / d;
    switch (easing_) {
      case Easing::kExpoOut:
        return {begin_ + change * 1.001 * (1 - std::pow(2.0, -10 * p)), false};
      case Easing::kSineInOut:
        return {begin_ - change / 2 * (std::cos(M_PI * p) - 1), false};
    }
    return {end_, true};
  }

  double End() const { return end_; }

 private:
  double begin_;
  double end_;
  std::chrono::milliseconds duration_;
  Easing easing_;
};

}  // namespace varnod::gui::glimra
