// The GUI's colour theme: twelve named colours, either the stock palette (rotated in hue
// and with its blue channel scaled, both from command-line options) or a JSON theme file.
#pragma once

#include <cstdint>
#include <string>

#include "common/flags.h"

namespace varnod::gui::theme {

// RGBA bytes, straight alpha.
struct Color {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 0;
  bool operator==(const Color&) const = default;
};

struct Theme {
  Color White;
  Color Accent;
  Color Pressed;
  Color Disabled;
  Color Dark;
  Color Basic;
  Color Back;
  Color Counter;
  Color Darkness;
  Color Light;
  Color Log;
  Color CounterA;
  bool operator==(const Theme&) const = default;
};

// The theme options of the GUI's command line.
struct Options {
  double hue_shift = 0;    // degrees
  std::string theme_file;  // empty: the stock theme
  double blue_mult = 1;
};

// The process's theme options. `hue_shift` is also replaced at run time by the theme
// selector; themed images read it when they are built. Render thread only after start-up.
Options& ProcessOptions();
double HueShift();
void SetHueShift(double degrees);

// Registers "hue_shift", "theme_file" and "blue_mult" on the GUI's option set, writing
// into ProcessOptions().
void RegisterFlags(common::FlagSet& flags);

// The current theme: read from the theme file when one is named, else the stock theme
// with the current hue shift.
Theme CreateGTheme();

// The stock palette with its blue values scaled by `blue_mult` and rotated by `degrees`.
Theme gThemeStockWithHueShift(double degrees);
Theme gThemeStockWithHueShift(double degrees, double blue_mult);

// Reads a theme file. A file that does not exist is created with the stock theme (mode
// 0644, written to a temporary file and renamed into place) and the stock theme is
// returned; a file that exists but cannot be read is left alone and the stock theme is
// returned. Content that is not a theme yields zero colours where it gave none.
Theme loadThemeFromFile(const std::string& path, double hue_shift, double blue_mult);

// The theme as the program writes it: compact JSON with the fields in table order.
std::string EncodeTheme(const Theme& t);
// Decodes a theme file's text; colours not given (or not valid) stay 0, 0, 0, 0.
Theme DecodeTheme(std::string_view text);

// Rotates a colour's hue in OKLCH by `degrees`; lightness, chroma and alpha stay.
Color ShiftHue(Color c, double degrees);

struct OKLCH {
  double L = 0;
  double C = 0;
  double h = 0;  // degrees, 0 <= h < 360
};
OKLCH rgbToOKLCH(std::uint8_t r, std::uint8_t g, std::uint8_t b);
Color oklchToRGB(double L, double C, double h_degrees, std::uint8_t a);

}  // namespace varnod::gui::theme
