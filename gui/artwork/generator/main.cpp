// The artwork generator: paints every picture of the icon list from vector shapes and
// writes them, as lossless WebP, into one C++ source that the icon table is built from.
//
//   artwork_generator <output.cpp>
//
// Icons that the program tints (the pull-down's indicators and toggles) are white, so
// that a tint gives exactly its colour; icons drawn on white rows are grey; the others
// are light shapes on transparent ground that follow the theme's hue.
#include <webp/encode.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "gui/artwork/canvas.h"
#include "gui/glimra/font.h"
#include "gui/glimra/fonts/fonts.h"

namespace artwork = varnod::gui::artwork;
using artwork::Color;
using artwork::spriteCanvas;
using artwork::SpritePoint;

namespace {

constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kGrey{126, 128, 141, 255};
constexpr Color kLight{220, 222, 230, 255};
constexpr Color kAccent{100, 127, 255, 255};
constexpr Color kWarm{255, 203, 78, 255};
constexpr Color kHot{255, 122, 26, 255};
constexpr Color kSteel{90, 99, 109, 255};
constexpr Color kDark{44, 44, 54, 255};
constexpr Color kClear{0, 0, 0, 0};

constexpr double kPi = std::numbers::pi;

// A ring as a thick polyline around a centre, from angle a0 to a1 (radians, 0 up,
// clockwise on the screen).
void Arc(spriteCanvas& c, double cx, double cy, double r, double a0, double a1, double width, Color color) {
  const int steps = std::max(8, static_cast<int>(std::abs(a1 - a0) * r));
  double px = cx + r * std::sin(a0), py = cy - r * std::cos(a0);
  for (int i = 1; i <= steps; ++i) {
    const double a = a0 + (a1 - a0) * i / steps;
    const double x = cx + r * std::sin(a), y = cy - r * std::cos(a);
    artwork::thickLine(c, px, py, x, y, width, color);
    px = x;
    py = y;
  }
}

void Ring(spriteCanvas& c, double cx, double cy, double r, double width, Color color) {
  Arc(c, cx, cy, r, 0, 2 * kPi, width, color);
}

void Chevron(spriteCanvas& c, double x, double y, double w, double h, bool right, double width, Color color) {
  const double tip = right ? x + w : x;
  const double back = right ? x : x + w;
  artwork::thickLine(c, back, y, tip, y + h / 2, width, color);
  artwork::thickLine(c, tip, y + h / 2, back, y + h, width, color);
}

void Arrow(spriteCanvas& c, double x0, double y0, double x1, double y1, double width, double head, Color color) {
  artwork::thickLine(c, x0, y0, x1, y1, width, color);
  const double len = std::hypot(x1 - x0, y1 - y0);
  const double ux = (x1 - x0) / len, uy = (y1 - y0) / len;
  artwork::fillPolygon(c, {{x1 + ux * head * 0.4, y1 + uy * head * 0.4},
                           {x1 - ux * head - uy * head * 0.7, y1 - uy * head + ux * head * 0.7},
                           {x1 - ux * head + uy * head * 0.7, y1 - uy * head - ux * head * 0.7}},
                       color);
}

// A filament spool seen from the side.
void Spool(spriteCanvas& c, double cx, double cy, double r, Color color) {
  Ring(c, cx, cy, r, r * 0.22, color);
  Ring(c, cx, cy, r * 0.55, r * 0.18, color);
  artwork::fillCircle(c, cx, cy, r * 0.18, color);
}

void Gear(spriteCanvas& c, double cx, double cy, double r, int teeth, Color color) {
  std::vector<SpritePoint> pts;
  for (int i = 0; i < teeth * 4; ++i) {
    const double a = 2 * kPi * i / (teeth * 4);
    const double rr = (i % 4 < 2) ? r : r * 0.8;
    pts.push_back({cx + rr * std::sin(a), cy - rr * std::cos(a)});
  }
  artwork::fillPolygon(c, pts, color);
  artwork::fillCircle(c, cx, cy, r * 0.32, kClear);
}

void Nozzle(spriteCanvas& c, double x, double y, double w, double h, Color color) {
  artwork::fillRoundedRect(c, x, y, w, h * 0.45, w * 0.12, color);
  artwork::fillPolygon(c, {{x + w * 0.2, y + h * 0.45}, {x + w * 0.8, y + h * 0.45}, {x + w * 0.58, y + h * 0.85},
                           {x + w * 0.42, y + h * 0.85}},
                       color);
  artwork::fillRect(c, x + w * 0.44, y + h * 0.85, w * 0.12, h * 0.15, color);
}

// A printer in three quarters: frame, gantry, print head and bed, in `scale` units.
void Printer(spriteCanvas& c, double x, double y, double w, double h, Color frame, Color accent) {
  const double t = w * 0.06;
  artwork::outlinedRoundedRect(c, x + t, y + t, w - 2 * t, h - 2 * t, t, t, kClear, frame);
  artwork::fillRect(c, x + t * 1.5, y + h * 0.32, w - 3 * t, t * 0.8, frame);  // gantry
  Nozzle(c, x + w * 0.42, y + h * 0.32 - t * 0.4, w * 0.16, h * 0.22, accent);
  artwork::fillRoundedRect(c, x + w * 0.18, y + h * 0.72, w * 0.64, t * 0.9, t * 0.3, frame);  // bed
  artwork::fillRoundedRect(c, x + w * 0.38, y + h * 0.62, w * 0.24, h * 0.1, t * 0.2, accent);  // the print
}

// The model's name label: a line of heavy type, centred, made smaller where the name is
// too long for the picture.
void Label(spriteCanvas& c, const std::string& text, double units_high, Color color = kWhite) {
  int px = static_cast<int>(std::lround(units_high * c.scale));
  auto font = varnod::gui::glimra::OpenFace(varnod::gui::glimra::fonts::RobotoBlack(), px);
  if (!font) {
    std::cerr << "artwork: " << font.error().Message() << "\n";
    return;
  }
  long width = varnod::gui::glimra::MeasureText26_6(*font, text) / 64;
  const double room = c.img.width * 0.94;
  if (width > room) {
    px = static_cast<int>(px * room / static_cast<double>(width));
    font = varnod::gui::glimra::OpenFace(varnod::gui::glimra::fonts::RobotoBlack(), px);
    if (!font) {
      std::cerr << "artwork: " << font.error().Message() << "\n";
      return;
    }
    width = varnod::gui::glimra::MeasureText26_6(*font, text) / 64;
  }
  const int x = static_cast<int>((c.img.width - width) / 2);
  const int baseline = static_cast<int>(c.img.height / 2 + font->ascent / 64 / 2.8);
  varnod::gui::glimra::DrawText(*font, text, x, baseline, color, c.img);
}

// A sheet of paper with a folded corner, 40 units square.
void Document(spriteCanvas& c, Color color) {
  artwork::fillPolygon(c, {{8, 3}, {25, 3}, {33, 11}, {33, 37}, {8, 37}}, color);
  artwork::fillPolygon(c, {{25, 3}, {25, 11}, {33, 11}}, kClear);
  artwork::thickLine(c, 25, 3, 25, 11, 1.6, color);
  artwork::thickLine(c, 25, 11, 33, 11, 1.6, color);
}

using Painter = std::function<void(spriteCanvas&)>;

// The painters, by icon; the units are the icon's pixels.
std::vector<Painter> Painters() {
  return {
      // ListChevron
      [](spriteCanvas& c) { Chevron(c, 3.5, 1.5, 5, 9, true, 1.8, kWhite); },
      // RowButton: a small play mark on white rows
      [](spriteCanvas& c) { artwork::fillPolygon(c, {{3, 1.5}, {10, 6}, {3, 10.5}}, kGrey); },
      // RowChoice: a downward chevron on white rows
      [](spriteCanvas& c) {
        artwork::thickLine(c, 1.5, 3.5, 6, 8.5, 1.8, kGrey);
        artwork::thickLine(c, 6, 8.5, 10.5, 3.5, 1.8, kGrey);
      },
      // PrintTime: a clock
      [](spriteCanvas& c) {
        Ring(c, 20, 20, 15, 3, kWhite);
        artwork::thickLine(c, 20, 20, 20, 10, 3, kWhite);
        artwork::thickLine(c, 20, 20, 27, 24, 3, kWhite);
      },
      // Back: a left arrow
      [](spriteCanvas& c) { Arrow(c, 30, 18.5, 8, 18.5, 4, 10, kWhite); },
      // Home: a house
      [](spriteCanvas& c) {
        artwork::fillPolygon(c, {{18, 4}, {33, 17}, {3, 17}}, kWhite);
        artwork::fillRect(c, 7, 16, 22, 16, kWhite);
        artwork::fillRect(c, 15, 22, 6, 10, kClear);
      },
      // Erase: a left-pointing chevron
      [](spriteCanvas& c) { Chevron(c, 12, 8, 14, 24, false, 4, kWhite); },
      // Globe
      [](spriteCanvas& c) {
        Ring(c, 20, 20, 15, 2.4, kWhite);
        artwork::thickLine(c, 5, 20, 35, 20, 2.2, kWhite);
        artwork::thickLine(c, 20, 5, 20, 35, 2.2, kWhite);
        // Meridians as two ellipse halves.
        for (int side : {-1, 1}) {
          double px = 20, py = 5;
          for (int i = 1; i <= 24; ++i) {
            const double a = kPi * i / 24;
            const double x = 20 + side * 7.5 * std::sin(a), y = 20 - 15 * std::cos(a);
            artwork::thickLine(c, px, py, x, y, 2.2, kWhite);
            px = x;
            py = y;
          }
        }
        artwork::thickLine(c, 8, 12, 32, 12, 2, kWhite);
        artwork::thickLine(c, 8, 28, 32, 28, 2, kWhite);
      },
      // UsbDrive: a USB stick
      [](spriteCanvas& c) {
        artwork::fillRoundedRect(c, 12, 14, 16, 22, 3, kWhite);
        artwork::fillRect(c, 15, 5, 10, 10, kWhite);
        artwork::fillRect(c, 17, 8, 2, 3, kClear);
        artwork::fillRect(c, 21, 8, 2, 3, kClear);
      },
      // UnknownPrinter
      [](spriteCanvas& c) { Printer(c, 2, 2, 36, 36, kLight, kAccent); },
      // Labels 11 to 15
      [](spriteCanvas& c) { Label(c, "Велмар К С2", 100); },
      [](spriteCanvas& c) { Label(c, "Велмар К ПРО С2", 100); },
      [](spriteCanvas& c) { Label(c, "КЭЭЭЭ ПРО ЫЫЫЫЫ3", 56); },
      [](spriteCanvas& c) { Label(c, "Велмар КМ ПРО С2", 100); },
      [](spriteCanvas& c) { Label(c, "Велмар КМ С2", 100); },
      // LogoCompact, LogoPro, LogoLarge
      [](spriteCanvas& c) { Printer(c, 10, 12, 262, 262, kLight, kAccent); },
      [](spriteCanvas& c) {
        Printer(c, 60, 60, 1214, 1214, kLight, kWarm);
        artwork::fillRoundedRect(c, 420, 1120, 494, 60, 30, kAccent);
      },
      [](spriteCanvas& c) {
        Printer(c, 20, 20, 360, 360, kLight, kHot);
        artwork::fillCircle(c, 330, 70, 22, kAccent);
      },
      // ReadyForPrint: a check mark in a ring
      [](spriteCanvas& c) {
        Ring(c, 20, 20, 15, 3, kWhite);
        artwork::thickLine(c, 12.5, 20.5, 18, 26, 3.4, kWhite);
        artwork::thickLine(c, 18, 26, 28, 14.5, 3.4, kWhite);
      },
      // Monitoring: a chart line over an axis
      [](spriteCanvas& c) {
        artwork::thickLine(c, 6, 6, 6, 34, 3, kWhite);
        artwork::thickLine(c, 6, 34, 35, 34, 3, kWhite);
        artwork::thickLine(c, 10, 26, 17, 18, 3, kWhite);
        artwork::thickLine(c, 17, 18, 23, 23, 3, kWhite);
        artwork::thickLine(c, 23, 23, 33, 10, 3, kWhite);
      },
      // ZOffset: a nozzle over a bed with an up-down arrow
      [](spriteCanvas& c) {
        Nozzle(c, 6, 4, 14, 22, kWhite);
        artwork::fillRect(c, 4, 32, 32, 3, kWhite);
        Arrow(c, 30, 17, 30, 6, 2.6, 5, kWhite);
        Arrow(c, 30, 17, 30, 28, 2.6, 5, kWhite);
      },
      // NightMode: a crescent moon
      [](spriteCanvas& c) {
        artwork::fillCircle(c, 20, 20, 15, kWhite);
        artwork::fillCircle(c, 27, 14, 12, kClear);
      },
      // PrintInfo: an "i"
      [](spriteCanvas& c) {
        artwork::fillCircle(c, 8, 6, 3, kWhite);
        artwork::fillRoundedRect(c, 5.5, 12, 5, 17, 1.5, kWhite);
      },
      // Settings: a gear
      [](spriteCanvas& c) { Gear(c, 48, 48, 38, 8, kWhite); },
      // MaterialProfiles: a spool with filament running off
      [](spriteCanvas& c) {
        Spool(c, 42, 48, 32, kWhite);
        artwork::thickLine(c, 42, 80, 88, 80, 4, kWhite);
      },
      // Service: a wrench
      [](spriteCanvas& c) {
        artwork::thickLine(c, 24, 72, 58, 38, 12, kWhite);
        artwork::fillCircle(c, 64, 32, 20, kWhite);
        artwork::fillPolygon(c, {{64, 32}, {70, 8}, {88, 26}}, kClear);
        artwork::fillCircle(c, 64, 32, 7, kClear);
      },
      // FilamentPresence: a spool with a dot
      [](spriteCanvas& c) {
        Spool(c, 17, 20, 13, kWhite);
        artwork::fillCircle(c, 33, 31, 5, kWhite);
      },
      // FilamentSlip: a spool with a sideways arrow
      [](spriteCanvas& c) {
        Spool(c, 15, 18, 12, kWhite);
        Arrow(c, 14, 34, 36, 34, 2.6, 5, kWhite);
      },
      // SurfaceControl: stacked layers
      [](spriteCanvas& c) {
        for (int i = 0; i < 3; ++i) artwork::fillRoundedRect(c, 6 + i * 3, 27 - i * 8, 28 - i * 6, 5, 2, kWhite);
        artwork::thickLine(c, 20, 3, 20, 9, 2.4, kWhite);
      },
      // FastSwitch: two nozzles and a flash
      [](spriteCanvas& c) {
        Nozzle(c, 3, 8, 12, 24, kWhite);
        Nozzle(c, 25, 8, 12, 24, kWhite);
        artwork::fillPolygon(c, {{21, 6}, {15, 22}, {20, 22}, {18, 34}, {25, 16}, {20, 16}}, kWhite);
      },
      // ToolInversion: two arrows swapping
      [](spriteCanvas& c) {
        Arrow(c, 6, 13, 32, 13, 3, 6, kWhite);
        Arrow(c, 34, 27, 8, 27, 3, 6, kWhite);
      },
      // HotSwap: a spool with a circular arrow
      [](spriteCanvas& c) {
        Spool(c, 20, 20, 9, kWhite);
        Arc(c, 20, 20, 16, 0.4, 2 * kPi - 0.6, 2.6, kWhite);
        artwork::fillPolygon(c, {{24, 1}, {30, 6}, {23, 9}}, kWhite);
      },
      // UsbIndicator: the USB trident
      [](spriteCanvas& c) {
        artwork::thickLine(c, 20, 6, 20, 32, 2.8, kWhite);
        artwork::fillPolygon(c, {{20, 2}, {25, 9}, {15, 9}}, kWhite);
        artwork::thickLine(c, 20, 24, 11, 18, 2.4, kWhite);
        artwork::thickLine(c, 11, 18, 11, 13, 2.4, kWhite);
        artwork::fillCircle(c, 11, 12, 3, kWhite);
        artwork::thickLine(c, 20, 20, 29, 14, 2.4, kWhite);
        artwork::fillRect(c, 26.5, 8.5, 5.5, 5.5, kWhite);
        artwork::fillCircle(c, 20, 34, 4, kWhite);
      },
      // Wifi: three arcs and a dot
      [](spriteCanvas& c) {
        for (double r : {8.0, 15.0, 22.0}) Arc(c, 20, 33, r, -0.75, 0.75, 3, kWhite);
        artwork::fillCircle(c, 20, 33, 3.5, kWhite);
      },
      // Lan: a network plug
      [](spriteCanvas& c) {
        artwork::fillRoundedRect(c, 8, 10, 24, 18, 3, kWhite);
        for (int i = 0; i < 4; ++i) artwork::fillRect(c, 11.5 + i * 5, 13, 2.5, 6, kClear);
        artwork::fillRect(c, 16, 28, 8, 6, kWhite);
        artwork::fillRect(c, 19, 34, 2, 4, kWhite);
      },
      // Nozzle (temperature monitor)
      [](spriteCanvas& c) { Nozzle(c, 4, 2, 24, 33, kLight); },
      // Bed: a plate with heat waves
      [](spriteCanvas& c) {
        artwork::fillRoundedRect(c, 3, 28, 34, 6, 2, kLight);
        for (double x : {11.0, 20.0, 29.0}) {
          artwork::thickLine(c, x, 24, x - 3, 18, 2.4, kLight);
          artwork::thickLine(c, x - 3, 18, x, 12, 2.4, kLight);
          artwork::thickLine(c, x, 12, x - 3, 6, 2.4, kLight);
        }
      },
      // ChamberInUse: a box with heat waves
      [](spriteCanvas& c) {
        artwork::outlinedRoundedRect(c, 5, 5, 30, 30, 3, 3, kClear, kLight);
        for (double x : {15.0, 25.0}) {
          artwork::thickLine(c, x, 29, x - 3, 22, 2.2, kLight);
          artwork::thickLine(c, x - 3, 22, x, 15, 2.2, kLight);
        }
      },
      // ChamberNotInUse: the empty box, struck through
      [](spriteCanvas& c) {
        artwork::outlinedRoundedRect(c, 5, 5, 30, 30, 3, 3, kClear, kLight);
        artwork::thickLine(c, 9, 31, 31, 9, 2.6, kLight);
      },
      // Folder
      [](spriteCanvas& c) {
        artwork::fillRoundedRect(c, 3, 8, 15, 8, 2, kWhite);
        artwork::fillRoundedRect(c, 3, 12, 34, 22, 3, kWhite);
      },
      // GcodeFile: a sheet with lines of code
      [](spriteCanvas& c) {
        Document(c, kWhite);
        for (double y : {17.0, 23.0, 29.0}) artwork::fillRect(c, 13, y, y == 23 ? 10 : 15, 2.4, kClear);
      },
      // SlicerJob: a sheet with a layered model
      [](spriteCanvas& c) {
        Document(c, kWhite);
        for (int i = 0; i < 3; ++i) artwork::fillRect(c, 13 + i * 1.5, 30 - i * 5, 15 - i * 3, 3, kClear);
      },
      // ProfileBuiltin: a sheet with a round badge
      [](spriteCanvas& c) {
        Document(c, kWhite);
        artwork::fillCircle(c, 30, 30, 8, kClear);
        artwork::fillCircle(c, 30, 30, 6, kAccent);
      },
      // ProfileUser: a plain sheet
      [](spriteCanvas& c) { Document(c, kWhite); },
      // Pause: two bars
      [](spriteCanvas& c) {
        artwork::fillRoundedRect(c, 9, 7, 8, 26, 2, kWhite);
        artwork::fillRoundedRect(c, 23, 7, 8, 26, 2, kWhite);
      },
      // Resume: a play triangle
      [](spriteCanvas& c) { artwork::fillPolygon(c, {{11, 6}, {33, 20}, {11, 34}}, kWhite); },
      // Hourglass
      [](spriteCanvas& c) {
        artwork::fillRect(c, 7, 3, 22, 3, kWhite);
        artwork::fillRect(c, 7, 31, 22, 3, kWhite);
        artwork::fillPolygon(c, {{9, 6}, {27, 6}, {18, 18.5}}, kWhite);
        artwork::fillPolygon(c, {{18, 18.5}, {27, 31}, {9, 31}}, kWhite);
      },
      // StartupLogo: the maker's word mark, painted at the size it has on the start-up page
      // (its 72-pixel row of the 480-pixel screen), so that it is drawn unscaled.
      [](spriteCanvas& c) { Label(c, "DRAVIK 3D", 64, kAccent); },
  };
}

struct IconSpec {
  const char* name;
  int w, h;
};

const IconSpec kSpecs[] = {
#define ICON(name, w, h) {#name, w, h},
#include "gui/artwork/icon_list.h"
#undef ICON
};

std::vector<std::uint8_t> EncodeWebP(const artwork::NRGBA& img) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return {};
  config.lossless = 1;
  config.method = 2;
  config.quality = 60;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return {};
  pic.use_argb = 1;
  pic.width = img.width;
  pic.height = img.height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  std::vector<std::uint8_t> out;
  if (WebPPictureImportRGBA(&pic, img.pix.data(), img.stride) && WebPEncode(&config, &pic)) {
    out.assign(writer.mem, writer.mem + writer.size);
  }
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: artwork_generator <output.cpp>\n";
    return 2;
  }
  const std::vector<Painter> painters = Painters();
  constexpr std::size_t kCount = sizeof kSpecs / sizeof kSpecs[0];
  if (painters.size() != kCount) {
    std::cerr << "artwork: " << painters.size() << " painters for " << kCount << " icons\n";
    return 1;
  }
  std::string out =
      "// Written by the artwork generator (gui/artwork/generator); do not edit.\n"
      "#include <cstddef>\n#include <cstdint>\n\nnamespace varnod::gui::artwork {\n\n"
      "struct IconData {\n  const std::uint8_t* bytes;\n  std::size_t size;\n};\n\nnamespace {\n";
  for (std::size_t i = 0; i < kCount; ++i) {
    const IconSpec& spec = kSpecs[i];
    // Small icons are painted at four times their size, large pictures at twice.
    const double scale = std::max(spec.w, spec.h) <= 128 ? 4 : 2;
    spriteCanvas canvas = artwork::newSpriteCanvas(spec.w, spec.h, scale);
    painters[i](canvas);
    const artwork::NRGBA img = artwork::downscaleSprite(canvas.img, spec.w, spec.h);
    const std::vector<std::uint8_t> webp = EncodeWebP(img);
    if (webp.empty()) {
      std::cerr << "artwork: encoding " << spec.name << " failed\n";
      return 1;
    }
    out += "// " + std::string(spec.name) + ", " + std::to_string(spec.w) + " x " + std::to_string(spec.h) + "\n";
    out += "alignas(16) const std::uint8_t k" + std::string(spec.name) + "[] = {";
    for (std::size_t k = 0; k < webp.size(); ++k) {
      if (k % 20 == 0) out += "\n";
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x,", webp[k]);
      out += hex;
    }
    out += "\n};\n";
  }
  out += "\n}  // namespace\n\nextern const IconData kIconData[];\nconst IconData kIconData[] = {\n";
  for (const IconSpec& spec : kSpecs) {
    out += "    {k" + std::string(spec.name) + ", sizeof k" + std::string(spec.name) + "},\n";
  }
  out += "};\n\n}  // namespace varnod::gui::artwork\n";
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f << out;
  if (!f) {
    std::cerr << "artwork: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
