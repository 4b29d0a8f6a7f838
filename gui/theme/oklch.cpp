// sRGB <-> OKLCH with the published OKLab reference coefficients.
#include <cmath>
#include <numbers>

#include "gui/theme/theme.h"

namespace varnod::gui::theme {
namespace {

// Undoes the sRGB transfer curve for a channel in 0 to 1; dark values take the straight segment,
// so byte 10 (0.0392) is divided by 12.92 while byte 11 (0.0431) takes the power.
double Linearize(double c) {
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Encode(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Colours outside the sRGB range are clipped here channel by channel, so a rotated vivid colour
// can come back with a different lightness or chroma than was asked for.
std::uint8_t ToByte(double linear) {
  double v = Encode(linear);
  if (!(v >= 0)) v = 0;  // also catches NaN
  if (v > 1) v = 1;
  return static_cast<std::uint8_t>(std::round(v * 255));
}

}  // namespace

OKLCH rgbToOKLCH(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  const double r = Linearize(r8 / 255.0);
  const double g = Linearize(g8 / 255.0);
  const double b = Linearize(b8 / 255.0);
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  const double L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
  const double A = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
  const double B = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
  OKLCH out;
  out.L = L;
  out.C = std::sqrt(A * A + B * B);
  out.h = std::atan2(B, A) * 180 / std::numbers::pi;
  // atan2 yields -180 to 180, so -90 becomes 270.
  if (out.h < 0) out.h += 360;
  return out;
}

Color oklchToRGB(double L, double C, double h_degrees, std::uint8_t a) {
  const double h = h_degrees * std::numbers::pi / 180;
  const double A = C * std::cos(h);
  const double B = C * std::sin(h);
  const double l_ = L + 0.3963377774 * A + 0.2158037573 * B;
  const double m_ = L - 0.1055613458 * A - 0.0638541728 * B;
  const double s_ = L - 0.0894841775 * A - 1.2914855480 * B;
  // Cubing undoes the cube roots that rgbToOKLCH takes, so the two matrices here must stay the
  // inverses of the ones there.
  const double l = l_ * l_ * l_;
  const double m = m_ * m_ * m_;
  const double s = s_ * s_ * s_;
  const double r = 4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s;
  const double g = -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s;
  const double b = -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s;
  return Color{ToByte(r), ToByte(g), ToByte(b), a};
}

Color ShiftHue(Color c, double degrees) {
  const OKLCH lch = rgbToOKLCH(c.R, c.G, c.B);
  // fmod keeps the sign of its first argument: hue 30 shifted by -100 gives -70, which becomes
  // 290.
  double hue = std::fmod(lch.h + degrees, 360.0);
  if (hue < 0) hue += 360;
  return oklchToRGB(lch.L, lch.C, hue, c.A);
}

}  // namespace varnod::gui::theme
