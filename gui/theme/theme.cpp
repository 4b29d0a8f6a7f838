/*
 * Builds the colour theme from the stock table or from a JSON file. CreateGTheme picks the source
 * from the process-wide options, which RegisterFlags binds to the command line and SetHueShift
 * changes later. Stock colours pass through ScaleBlue and then ShiftHue; colours read from a file
 * are taken as they are.
 */
#include "gui/theme/theme.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

#include "common/fileutil.h"
#include "common/json.h"

namespace varnod::gui::theme {
namespace {

// The stock palette, blue before `blue_mult`.
constexpr Theme kStock{
    .White = {255, 255, 255, 255},
    .Accent = {100, 127, 255, 255},
    .Pressed = {57, 82, 200, 255},
    .Disabled = {163, 165, 176, 255},
    .Dark = {44, 44, 54, 255},
    .Basic = {126, 128, 141, 255},
    .Back = {85, 87, 99, 255},
    .Counter = {70, 72, 84, 255},
    .Darkness = {34, 34, 42, 255},
    .Light = {220, 220, 220, 255},
    .Log = {57, 82, 200, 25},
    .CounterA = {255, 203, 78, 255},
};

// The fields in file order, for encoding and decoding.
std::array<std::pair<const char*, Color Theme::*>, 12> Fields() {
  // A field added to Theme also needs an entry here and a larger array size; left out, it would
  // stay 0, 0, 0, 0 in every theme built or decoded.
  return {{{"White", &Theme::White},
           {"Accent", &Theme::Accent},
           {"Pressed", &Theme::Pressed},
           {"Disabled", &Theme::Disabled},
           {"Dark", &Theme::Dark},
           {"Basic", &Theme::Basic},
           {"Back", &Theme::Back},
           {"Counter", &Theme::Counter},
           {"Darkness", &Theme::Darkness},
           {"Light", &Theme::Light},
           {"Log", &Theme::Log},
           {"CounterA", &Theme::CounterA}}};
}

// The low eight bits of the truncated product: a factor above 1 wraps, as the stored
// palettes that use it expect.
std::uint8_t ScaleBlue(std::uint8_t blue, double mult) {
  // With blue 255 and a factor of 1.5 the product 382.5 truncates to 382, and its low byte is 126.
  const double v = blue * mult;
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  if (t >= 9.2e18 || t <= -9.2e18) return 0;  // out of int64 range: no defined low bits
  return static_cast<std::uint8_t>(static_cast<std::int64_t>(t) & 0xFF);
}

// Missing is kept apart from failed because only a missing file may be created by the loader.
enum class ReadOutcome { kOk, kMissing, kFailed };

// Appends to out, which may hold part of the file when the result is kFailed. A directory opens
// but fails on the first read, so it counts as failed, not missing.
ReadOutcome ReadWhole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::kFailed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::kOk;
}

}  // namespace

Options& ProcessOptions() {
  static Options options;
  return options;
}

double HueShift() { return ProcessOptions().hue_shift; }
void SetHueShift(double degrees) { ProcessOptions().hue_shift = degrees; }

void RegisterFlags(common::FlagSet& flags) {
  Options& o = ProcessOptions();
  flags.Float64("hue_shift", &o.hue_shift, 0, "hue rotation of the stock theme, in degrees");
  flags.String("theme_file", &o.theme_file, "", "JSON theme file (empty: the stock theme)");
  flags.Float64("blue_mult", &o.blue_mult, 1, "factor applied to the blue value of every stock colour");
}

Theme gThemeStockWithHueShift(double degrees, double blue_mult) {
  Theme t;
  for (const auto& [name, field] : Fields()) {
    Color c = kStock.*field;
    // Blue is scaled before the rotation; the other order would scale the blue of the already
    // rotated colour and give another palette.
    c.B = ScaleBlue(c.B, blue_mult);
    t.*field = ShiftHue(c, degrees);
  }
  return t;
}

Theme gThemeStockWithHueShift(double degrees) {
  return gThemeStockWithHueShift(degrees, ProcessOptions().blue_mult);
}

std::string EncodeTheme(const Theme& t) {
  common::Json j = common::Json::object();
  for (const auto& [name, field] : Fields()) {
    const Color& c = t.*field;
    j[name] = common::Json{{"R", c.R}, {"G", c.G}, {"B", c.B}, {"A", c.A}};
  }
  return j.dump();
}

// Takes what is valid, channel by channel: {"White": {"R": 300, "G": 10}} gives White 0, 10, 0, 0,
// so a colour without A is fully transparent.
Theme DecodeTheme(std::string_view text) {
  Theme t;
  auto parsed = common::JsonParse(text);
  if (!parsed || !parsed->is_object()) return t;
  const common::Json& j = *parsed;
  for (const auto& [name, field] : Fields()) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_object()) continue;
    Color& c = t.*field;
    const std::pair<const char*, std::uint8_t Color::*> channels[] = {
        {"R", &Color::R}, {"G", &Color::G}, {"B", &Color::B}, {"A", &Color::A}};
    for (const auto& [key, member] : channels) {
      auto v = it->find(key);
      if (v == it->end() || !v->is_number_integer()) continue;
      const auto n = v->get<std::int64_t>();
      if (n < 0 || n > 255) continue;  // not a byte: the channel stays 0
      c.*member = static_cast<std::uint8_t>(n);
    }
  }
  return t;
}

// A readable file wins over hue_shift and blue_mult. When the file is first created they are baked
// into its colours, so changing them later has no effect while that file stays readable.
Theme loadThemeFromFile(const std::string& path, double hue_shift, double blue_mult) {
  std::string text;
  switch (ReadWhole(path, text)) {
    case ReadOutcome::kOk:
      return DecodeTheme(text);
    case ReadOutcome::kMissing: {
      Theme stock = gThemeStockWithHueShift(hue_shift, blue_mult);
      // A failed write leaves the stock theme in use for this start; the next start
      // tries again.
      (void)common::WriteFileAtomic(path, EncodeTheme(stock), 0644);
      return stock;
    }
    case ReadOutcome::kFailed:
      break;
  }
  // The file exists but cannot be read (permissions, a directory, an I/O error): it is
  // the user's, so it is never replaced.
  return gThemeStockWithHueShift(hue_shift, blue_mult);
}

// Reads the options at each call, so a SetHueShift shows in the next theme built from the stock
// palette.
Theme CreateGTheme() {
  const Options& o = ProcessOptions();
  if (!o.theme_file.empty()) return loadThemeFromFile(o.theme_file, o.hue_shift, o.blue_mult);
  return gThemeStockWithHueShift(o.hue_shift, o.blue_mult);
}

}  // namespace varnod::gui::theme
