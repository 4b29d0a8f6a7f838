/*
 * Lays out the pressure-advance test as geometry and turns it into job text. The layout picks a
 * grid for the bed, the path builder fills layers of groups of polylines from it, and that one
 * path list then feeds the move writer, the time and filament estimates, the retraction count and
 * the preview, so a change in geometry reaches all of them. The writer carries position, extruder
 * and lift state from path to path, so it must see a layer start first and then the paths in
 * drawing order. The header needs totals taken from the paths and is put in front of the moves
 * when the text is joined at the end.
 */
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "common/format.h"
#include "stb_image_write.h"

namespace varnod::modules::services::calibration::pa_template {
namespace {

constexpr int kCorners = 20;
constexpr int kLayers = 5;
// Millimetres. The text "0.2" is also written out by hand in the M532 line and in two header
// lines, so a new height has to be changed there too.
constexpr double kLayerHeight = 0.2;
// In mm/min. 2400 / 60 is 40 mm/s, the V40 of the printed line types below; keep the two equal.
constexpr double kFeedrate = 2400;
constexpr double kCornerSize = 20;
// With 20 mm corners, a pitch of 21.5 leaves 1.5 mm between neighbours in a row, and the 25 of
// kPitchY leaves 5 mm between rows.
constexpr double kPitchX = 21.5;
constexpr double kPitchY = 25;
// Filament millimetres per cubic millimetre of line: 1.75 mm filament.
constexpr double kFilamentArea = std::numbers::pi * 0.875 * 0.875;

// The job's line types.
constexpr int kTypeCorners = 0;
constexpr int kTypeCornerBase = 26;
constexpr int kTypeRaft = 14;
constexpr int kTypeTravel = 17;

// Retraction and lift moves.
constexpr double kRetractFeed = 1200;
constexpr double kHopFeed = 600;
constexpr double kHop = 0.5;
// Tolerance in mm: shorter travels and clipped raft lines are dropped, and the preview uses it to
// avoid dividing by a zero span.
constexpr double kTiny = 0.000001;

// Rounding to 4 decimals removes the binary noise of the product: corner 3 gives 0.015, corner 20
// gives 0.1.
double Advance(int corner) { return std::round(corner * 0.005 * 10000) / 10000; }

// A stroke of a digit in its unit box.
using Stroke = std::vector<paTemplatePoint>;

// Y runs from 0 at the baseline to 1 at the top. Each inner list is drawn without a break; 3, 4
// and 9 are split in two strokes.
std::vector<Stroke> paDigitStrokes(char c) {
  switch (c) {
    case '0': return {{{0.1, 1}, {0.9, 1}, {0.9, 0}, {0.1, 0}, {0.1, 1}}};
    case '1': return {{{0.9, 1}, {0.9, 0}}};
    case '2': return {{{0.1, 1}, {0.9, 1}, {0.9, 0.5}, {0.1, 0.5}, {0.1, 0}, {0.9, 0}}};
    case '3': return {{{0.1, 1}, {0.9, 1}, {0.9, 0.5}, {0.1, 0.5}}, {{0.9, 0.5}, {0.9, 0}, {0.1, 0}}};
    case '4': return {{{0.1, 1}, {0.1, 0.5}, {0.9, 0.5}}, {{0.9, 1}, {0.9, 0}}};
    case '5': return {{{0.9, 1}, {0.1, 1}, {0.1, 0.5}, {0.9, 0.5}, {0.9, 0}, {0.1, 0}}};
    case '6': return {{{0.9, 1}, {0.1, 1}, {0.1, 0}, {0.9, 0}, {0.9, 0.5}, {0.1, 0.5}}};
    case '7': return {{{0.1, 1}, {0.9, 1}, {0.9, 0}}};
    case '8': return {{{0.1, 0.5}, {0.1, 1}, {0.9, 1}, {0.9, 0.5}, {0.1, 0.5}, {0.1, 0}, {0.9, 0}, {0.9, 0.5}}};
    case '9': return {{{0.1, 0.5}, {0.1, 1}, {0.9, 1}, {0.9, 0.5}, {0.1, 0.5}}, {{0.9, 0.5}, {0.9, 0}, {0.1, 0}}};
    default: return {};
  }
}

// The number strokes of corner n with its origin at (h, o).
void digitPaths(paTemplateGroup& out, int n, double h, double o, double lw) {
  const std::string text = std::to_string(n);
  // Half the corner size plus a shift of 1.7 line widths up and to the right, which centres the
  // number in the space the three shells leave free. For lw 0.44, d is 10.748.
  const double d = 0.5 * (kCornerSize + 3.4 * lw);
  const auto count = static_cast<double>(text.size());
  // Digits are 6 mm wide with 1.6 mm between them, hence the 7.6 step below. Two digits take 13.6
  // mm, so with lw 0.44 they start 3.948 mm right of h; one digit starts at 7.748.
  const double first_left = h + d - 0.5 * (6 * count + 1.6 * (count - 1));
  const double bottom = o + d - 6;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const double left = first_left + 7.6 * static_cast<double>(i);
    bool first = true;
    for (const Stroke& s : paDigitStrokes(text[i])) {
      // Only the first stroke of a digit asks for retraction; a second stroke is reached at print
      // height with the filament still primed. The path carries n, so the corner's pressure
      // advance is already set when its number is drawn.
      paTemplatePath p{kTypeCornerBase, n, kFeedrate, first, {}};
      p.Points.reserve(s.size());
      for (const paTemplatePoint& u : s) p.Points.push_back({left + 6 * u.X, bottom + 12 * u.Y});
      out.push_back(std::move(p));
      first = false;
    }
  }
}

// Draws three nested L shapes, each one polyline from the top of the upright through the vertex to
// the end of the foot, so the nozzle turns the corner within one path. Shells sit 1.2 line widths
// apart and both ends shrink by the same offset: for lw 0.44 the third has u = 1.056 and its arms
// end at 18.944.
void cornerShells(paTemplateGroup& out, int n, double h, double o, double lw, int line_type) {
  for (int k = 0; k < 3; ++k) {
    const double u = k * 1.2 * lw;
    out.push_back({line_type, n, kFeedrate, true,
                   {{h + u, o + kCornerSize - u}, {h + u, o + u}, {h + kCornerSize - u, o + u}}});
  }
}

struct Rect {
  double left, right, bottom, top;
};

// The grid plus 2 mm on each side. The raft paths and the header's first-layer outline both come
// from here, so they agree.
Rect raftRect(const PaTemplateLayout& g) {
  return {g.x0 - 2, g.x0 + g.width + 2, g.y0 - 2, g.y0 + g.height + 2};
}

// Two closed outlines come first, inset by half and one and a half line widths so that the outer
// line's edge falls on the rectangle; the diagonal fill follows. lw must be above zero, since the
// fill loop ends only because m grows by s.
paTemplateGroup raftPaths(const Rect& r, double lw) {
  paTemplateGroup out;
  for (const double a : {0.5 * lw, 1.5 * lw}) {
    out.push_back({kTypeRaft, 0, kFeedrate, false,
                   {{r.left + a, r.bottom + a},
                    {r.right - a, r.bottom + a},
                    {r.right - a, r.top - a},
                    {r.left + a, r.top - a},
                    {r.left + a, r.bottom + a}}});
  }
  // Diagonal lines y = x + m, 2 × lw apart, clipped to the rectangle, alternating.
  const double s = 2 * std::numbers::sqrt2 * lw;
  // The offset m starts at the line through the lower-right corner and ends at the one through the
  // upper-left. A step of 2√2 × lw in m is 2 × lw measured across the lines.
  const double m0 = r.bottom - r.right;
  bool forward = true;
  for (int i = 0;; ++i) {
    const double m = m0 + i * s;
    if (m > r.top - r.left) break;
    const double lo = std::max(r.left, r.bottom - m);
    const double hi = std::min(r.right, r.top - m);
    // The line through a rectangle corner has no length: at i = 0 both lo and hi equal r.right.
    // Skipping it before the direction flips keeps the drawn lines strictly alternating.
    if (hi - lo <= kTiny) continue;
    paTemplatePoint a{lo, lo + m};
    paTemplatePoint b{hi, hi + m};
    if (!forward) std::swap(a, b);
    forward = !forward;
    out.push_back({kTypeRaft, 0, kFeedrate, false, {a, b}});
  }
  // The two outlines guarantee that out is not empty here. The first path retracts regardless; the
  // others only when the nozzle has more than 3 mm to go. With lw 0.44, neighbouring diagonals end
  // about 1.24 mm apart along an edge and are joined without a lift.
  out.front().Retract = true;
  for (std::size_t i = 1; i < out.size(); ++i) {
    const paTemplatePoint& from = out[i - 1].Points.back();
    const paTemplatePoint& to = out[i].Points.front();
    out[i].Retract = std::hypot(to.X - from.X, to.Y - from.Y) > 3;
  }
  return out;
}

double SegmentLength(const paTemplatePoint& a, const paTemplatePoint& b) { return std::hypot(b.X - a.X, b.Y - a.Y); }

// Visits drawn segments only. Moves between paths are not passed to f, so the time and filament
// sums built on it leave out travel, lifts and retraction.
template <typename F>
void ForEachSegment(const std::vector<paTemplateLayer>& layers, F f) {
  for (const paTemplateLayer& layer : layers) {
    for (const paTemplateGroup& group : layer) {
      for (const paTemplatePath& p : group) {
        for (std::size_t i = 1; i < p.Points.size(); ++i) f(p, p.Points[i - 1], p.Points[i]);
      }
    }
  }
}

// Mirrors the A values in paTemplateLineTypes, in mm/s²; the time estimate drifts from the job if
// only one side is changed.
double Acceleration(int line_type) {
  switch (line_type) {
    case kTypeCorners: return 5000;
    case kTypeRaft:
    case kTypeCornerBase: return 500;
    default: return 2000;
  }
}

double paTemplateEstimateSeconds(const std::vector<paTemplateLayer>& layers) {
  double total = 0;
  ForEachSegment(layers, [&](const paTemplatePath& p, const paTemplatePoint& a, const paTemplatePoint& b) {
    const double d = SegmentLength(a, b);
    const double v = p.Feedrate / 60;
    const double acc = Acceleration(p.LineType);
    if (d <= 0 || v <= 0 || acc <= 0) return;
    // Each segment is taken to start and stop at rest. If it is too short to reach v, it is half
    // acceleration and half braking; otherwise cruising plus one ramp's worth of v / acc. At 40
    // mm/s and 5000 mm/s² the limit is 0.32 mm, and a 20 mm arm takes 0.5 + 0.008 = 0.508 s.
    total += d < v * v / acc ? 2 * std::sqrt(d / acc) : d / v + v / acc;
  });
  return total;
}

double paTemplateFilament(const std::vector<paTemplateLayer>& layers, double lw) {
  double total = 0;
  ForEachSegment(layers, [&](const paTemplatePath&, const paTemplatePoint& a, const paTemplatePoint& b) {
    // Line volume over filament cross-section, the same ratio as the writer's ePerMM_: 1 mm of
    // line at lw 0.44 takes about 0.0366 mm of filament.
    total += SegmentLength(a, b) * kLayerHeight * lw / kFilamentArea;
  });
  return total;
}

// The context is previewBlock's png string; appending keeps the result right however many pieces
// the encoder delivers.
void AppendPng(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The ";LINES_COUNT_IMAGE" line and the PNG as upper-case hex, 96 characters a line.
std::string previewBlock(const std::vector<std::uint8_t>& pixels) {
  std::string png;
  const int ok = stbi_write_png_to_func(AppendPng, &png, kPreviewSize, kPreviewSize, 1, pixels.data(), kPreviewSize);
  // A failed encoding does not stop the job: it goes out with a preview of zero lines.
  if (ok == 0 || png.empty()) return ";LINES_COUNT_IMAGE=0";
  constexpr std::size_t kPerLine = 96;
  constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t hex_size = png.size() * 2;
  // Rounded up, because the count stands ahead of the data: 100 bytes are 200 digits and need 3
  // lines.
  const std::size_t lines = (hex_size + kPerLine - 1) / kPerLine;
  std::string out = common::Sprintf(";LINES_COUNT_IMAGE=%d", lines);
  out.reserve(out.size() + hex_size + 2 * lines);
  // Starting at a full column makes the first digit open its own comment line. The block ends
  // without a line feed, which the final join adds.
  std::size_t column = kPerLine;
  for (const char byte : png) {
    for (const int nibble : {(static_cast<unsigned char>(byte) >> 4) & 0xF, static_cast<unsigned char>(byte) & 0xF}) {
      if (column == kPerLine) {
        out += "\n;";
        column = 0;
      }
      out += kHex[nibble];
      ++column;
    }
  }
  return out;
}

// The move writer: it turns the paths into lines, with retraction, lift and prime.
class paTemplateWriter {
 public:
  explicit paTemplateWriter(double lw)
      : lineWidth_(lw), layerHeight_(kLayerHeight), ePerMM_(kLayerHeight * lw / kFilamentArea) {}

  std::vector<std::string>& lines() { return lines_; }

  // Relies on the previous layer having ended with retract(): G92 then zeroes the extruder with
  // the filament 1 mm back. Layer 0 counts as already lifted because the start block raises the
  // nozzle. Clearing corner_ makes the pressure advance go out again in each layer, while the line
  // type carries over.
  void startLayer(int i) {
    layerZ_ = (i + 1) * layerHeight_;
    lines_.emplace_back();
    lines_.push_back(common::Sprintf(";LAYER:%d", i));
    lines_.push_back(common::Sprintf("M532 L%d Z%s R%s", i, formatFloat(layerZ_, 2), "0.2"));
    lines_.emplace_back("G92 E0");
    e_ = 0;
    retracted_ = true;
    primed_ = false;
    hopped_ = i == 0;
    corner_ = -1;
  }

  void draw(const paTemplatePath& p) {
    if (p.Points.size() < 2) return;
    if (p.LineType != lineType_) {
      lines_.push_back(common::Sprintf("M1105 S%d", p.LineType));
      lineType_ = p.LineType;
    }
    // Raft paths have corner 0 and leave the pressure advance untouched.
    if (p.Corner > 0 && p.Corner != corner_) {
      lines_.push_back("SET_PRESSURE_ADVANCE ADVANCE=" + formatPressureAdvance(Advance(p.Corner)));
      corner_ = p.Corner;
    }
    // The order matters: pull back and lift before the travel, lower and prime after it. Without
    // the flag the nozzle is normally down and primed already, so only the travel is written.
    if (p.Retract) {
      retract();
      hopUp();
    }
    travel(p.Points.front());
    hopDown();
    unretract();
    // The G10 and G11 lines carry feed rates of their own, so the first G1 of a path has to state
    // its F again.
    feedrate_ = -1;
    for (std::size_t i = 1; i < p.Points.size(); ++i) extrude(p.Points[i], p.Feedrate, i == 1);
  }

  // Leaves e_ as it is, so unretract can return to it: at e_ 12.5 this writes E11.5 and the later
  // G11 writes E12.5. A second call writes nothing.
  void retract() {
    if (retracted_) return;
    lines_.push_back(common::Sprintf("G10 F%s E%s", formatFloat(kRetractFeed, 0), formatFloat(e_ - 1, 5)));
    retracted_ = true;
  }

 private:
  void travel(const paTemplatePoint& to) {
    if (std::abs(to.X - x_) < kTiny && std::abs(to.Y - y_) < kTiny) return;
    lines_.push_back(common::Sprintf("G0 X%s Y%s", formatFloat(to.X, 3), formatFloat(to.Y, 3)));
    x_ = to.X;
    y_ = to.Y;
  }
  void extrude(const paTemplatePoint& to, double feedrate, bool first) {
    const double d = std::hypot(to.X - x_, to.Y - y_);
    // E is a running absolute position, matching the M82 of the start block, and restarts at each
    // layer's G92.
    if (d > 0) e_ += d * ePerMM_;
    std::string line =
        common::Sprintf("G1 X%s Y%s E%s", formatFloat(to.X, 3), formatFloat(to.Y, 3), formatFloat(e_, 5));
    if (first || feedrate != feedrate_) {
      line += " F" + formatFloat(feedrate, 0);
      feedrate_ = feedrate;
    }
    lines_.push_back(std::move(line));
    x_ = to.X;
    y_ = to.Y;
  }
  void unretract() {
    if (!retracted_) return;
    // The first unretract of a layer starts from the zeroed extruder, so e_ becomes 1 to push the
    // pulled-back millimetre in; later ones return to the e_ reached before the retraction.
    if (!primed_) {
      e_ = 1;
      primed_ = true;
    }
    lines_.push_back(common::Sprintf("G11 F%s E%s", formatFloat(kRetractFeed, 0), formatFloat(e_, 5)));
    retracted_ = false;
  }
  void hopUp() {
    if (hopped_) return;
    lines_.push_back(common::Sprintf("G10 F%s Z%s", formatFloat(kHopFeed, 0), formatFloat(layerZ_ + kHop, 2)));
    hopped_ = true;
  }
  void hopDown() {
    if (!hopped_) return;
    lines_.push_back(common::Sprintf("G11 F%s Z%s", formatFloat(kHopFeed, 0), formatFloat(layerZ_, 2)));
    hopped_ = false;
  }

  std::vector<std::string> lines_;
  // State of the printer as the lines written so far leave it. A move added without updating these
  // fields would make later lines skip or repeat commands.
  double e_ = 0;
  double x_ = 0;
  double y_ = 0;
  double layerZ_ = 0;
  int lineType_ = -1;
  int corner_ = -1;
  bool retracted_ = true;
  bool hopped_ = false;
  bool primed_ = false;
  double feedrate_ = -1;
  [[maybe_unused]] double lineWidth_;
  double layerHeight_;
  double ePerMM_;
};

// The printed types name base profile 1, the outer wall's: the corners print at the
// speed the user prints outer walls with, which is the speed whose pressure advance the
// test finds.
std::vector<std::string> paTemplateLineTypes() {
  return {
      common::Sprintf("M1109 S%d P1 V40 A%s J5 I1 ;уголки, скорость внешней стенки", kTypeCorners,
                      formatFloat(5000, 0)),
      common::Sprintf("M1109 S%d P1 V40 A%s J5 I1 ;основание уголков и номера", kTypeCornerBase, formatFloat(500, 0)),
      common::Sprintf("M1109 S%d P1 V40 A%s J5 I1 ;raft", kTypeRaft, formatFloat(500, 0)),
      common::Sprintf("M1109 S%d P6 V%s A%s J12 I1 ;перемещения", kTypeTravel, formatFloat(150, 0),
                      formatFloat(2000, 0)),
  };
}

std::string NewJobID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating zero.
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data());
}

long long RoundToInt(double v) { return std::llround(v); }

}  // namespace

// The stack buffer covers usual values; longer text is printed again at its exact length, with one
// extra byte for the terminator that is then cut off.
std::string formatFloat(double value, int decimals) {
  std::array<char, 64> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
  std::string text;
  if (n < 0) return "0";
  if (static_cast<std::size_t>(n) < buf.size()) {
    text.assign(buf.data(), static_cast<std::size_t>(n));
  } else {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    text.resize(static_cast<std::size_t>(n));
  }
  // Zeros are cut only after a decimal point, otherwise 5000 would shrink to 5.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text.empty() || text == "-") return "0";
  return text;
}

std::string formatPressureAdvance(double value) { return formatFloat(std::round(value * 10000) / 10000, 4); }

// Tries 1 to 20 columns and keeps the fitting grid closest to a square; a tie keeps fewer columns.
// On a 250 × 250 bed, 5 columns by 4 rows measure 106 × 95 mm, a gap of 11, and win, with the
// origin at (72, 12).
PaTemplateLayout paTemplateCornersLayout(double bedX, double bedY) {
  PaTemplateLayout best;
  bool found = false;
  double best_gap = 0;
  for (int c = 1; c <= kCorners; ++c) {
    const double w = kCornerSize + (c - 1) * kPitchX;
    // Rows rounded up, so the last row may be partly filled.
    const int r = (kCorners + c - 1) / c;
    const double h = kCornerSize + (r - 1) * kPitchY;
    // The 12 mm reserve covers the smallest origin of 8 and leaves 4 mm at the far side, so the
    // raft's 2 mm margin still lies on the bed.
    if (w > bedX - 12 || h > bedY - 12) continue;
    const double gap = std::abs(w - h);
    if (!found || gap < best_gap) {
      best = {c, r, w, h, 0, 0};
      best_gap = gap;
      found = true;
    }
  }
  // No column count fits: a single column of 20 × 495 mm is used whatever the bed.
  if (!found) best = {1, kCorners, kCornerSize, kCornerSize + (kCorners - 1) * kPitchY, 0, 0};
  best.x0 = std::max(8.0, 0.5 * (bedX - best.width));
  best.y0 = 12;
  // A grid taller than bedY - 18 moves from 12 down to 8 mm.
  if (best.height + 12 > bedY - 6) best.y0 = std::max(8.0, bedY - best.height - 10);
  return best;
}

std::vector<paTemplateLayer> buildPaTemplatePaths(double lw, double bedX, double bedY) {
  const PaTemplateLayout g = paTemplateCornersLayout(bedX, bedY);
  std::vector<paTemplateLayer> layers(kLayers);
  // The raft is the first group of layer 0, so it is drawn before the corner bases and numbers of
  // that layer.
  layers[0].push_back(raftPaths(raftRect(g), lw));
  for (int i = 0; i < kLayers; ++i) {
    for (int j = 0; j < kCorners; ++j) {
      const int n = j + 1;
      // Corners run left to right, then up, from the lower left. With 5 columns, corner 7 has j =
      // 6 and lands in column 1, row 1, at x0 + 21.5 and y0 + 25.
      const double h = g.x0 + (j % g.columns) * kPitchX;
      const double o = g.y0 + (j / g.columns) * kPitchY;
      paTemplateGroup group;
      if (i == 0) digitPaths(group, n, h, o, lw);
      cornerShells(group, n, h, o, lw, i == 0 ? kTypeCornerBase : kTypeCorners);
      layers[i].push_back(std::move(group));
    }
  }
  return layers;
}

std::vector<std::uint8_t> renderPaTemplatePreviewPixels(const std::vector<paTemplateLayer>& layers) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kPreviewSize) * kPreviewSize, 255);
  double min_x = 0, max_x = 1, min_y = 0, max_y = 1;
  bool any = false;
  for (const paTemplateLayer& layer : layers) {
    for (const paTemplateGroup& group : layer) {
      for (const paTemplatePath& p : group) {
        for (const paTemplatePoint& pt : p.Points) {
          if (!any) {
            min_x = max_x = pt.X;
            min_y = max_y = pt.Y;
            any = true;
          }
          min_x = std::min(min_x, pt.X);
          max_x = std::max(max_x, pt.X);
          min_y = std::min(min_y, pt.Y);
          max_y = std::max(max_y, pt.Y);
        }
      }
    }
  }
  const double span_x = std::max(max_x - min_x, kTiny);
  const double span_y = std::max(max_y - min_y, kTiny);
  // One scale for both axes keeps the proportions, and 234 of 250 pixels leaves at least 8 on each
  // side. A drawing of 110 × 99 mm gets k of about 2.127 and margins of 8 and about 19.7 pixels.
  const double k = std::min(234 / span_x, 234 / span_y);
  const double mx = kPreviewSize - k * span_x;
  const double my = kPreviewSize - k * span_y;
  ForEachSegment(layers, [&](const paTemplatePath&, const paTemplatePoint& a, const paTemplatePoint& b) {
    const double pc = (a.X - min_x) * k + mx / 2;
    // Y is flipped because pixel row 0 is the top of the picture.
    const double pr = (max_y - a.Y) * k + my / 2;
    const double qc = (b.X - min_x) * k + mx / 2;
    const double qr = (max_y - b.Y) * k + my / 2;
    // One step per pixel along the longer axis leaves no holes in the line. The minimum of 1 keeps
    // the division by g valid for a segment shorter than a pixel.
    const double g = std::max({std::abs(qc - pc), std::abs(qr - pr), 1.0});
    const auto dots = static_cast<long long>(g);
    for (long long j = 0; j <= dots; ++j) {
      const double t = static_cast<double>(j) / g;
      const long long c = std::llround(pc + t * (qc - pc));
      const long long r = std::llround(pr + t * (qr - pr));
      if (c < 0 || c >= kPreviewSize || r < 0 || r >= kPreviewSize) continue;
      pixels[static_cast<std::size_t>(r) * kPreviewSize + static_cast<std::size_t>(c)] = 0;
    }
  });
  return pixels;
}

std::string buildPaCalibrationTemplate(double lw, int nt, double bedX, double bedY) {
  return buildPaCalibrationTemplate(lw, nt, bedX, bedY, NewJobID());
}

std::string buildPaCalibrationTemplate(double lw, int nt, double bedX, double bedY, std::string_view job_id) {
  const std::vector<paTemplateLayer> layers = buildPaTemplatePaths(lw, bedX, bedY);
  // Recomputed from the same bed size, so it is the rectangle that layer 0's raft was built from.
  const Rect raft = raftRect(paTemplateCornersLayout(bedX, bedY));

  paTemplateWriter writer(lw);
  writer.lines().reserve(4096);
  for (int i = 0; i < kLayers; ++i) {
    writer.startLayer(i);
    for (const paTemplateGroup& group : layers[static_cast<std::size_t>(i)]) {
      for (const paTemplatePath& p : group) writer.draw(p);
    }
    // Needed before the next startLayer, which takes the filament as pulled back when it zeroes E.
    writer.retract();
  }

  // The other time figures are scaled from this rounded value, and the M1121 lines repeat some of
  // them. For t = 1000 they are 1282, 720 and 510.
  const long long t = RoundToInt(paTemplateEstimateSeconds(layers));
  const double filament = paTemplateFilament(layers, lw);
  // Counting flags matches the G10 lines. A layer's first flagged path finds the filament already
  // back, but the layer's closing retract makes up for it. Lifts come out equal too: layer 0 skips
  // its first, and the start block writes one.
  long long retracts = 0;
  for (const paTemplateLayer& layer : layers) {
    for (const paTemplateGroup& group : layer) {
      retracts += std::count_if(group.begin(), group.end(), [](const paTemplatePath& p) { return p.Retract; });
    }
  }
  const auto td = static_cast<double>(t);
  std::vector<std::string> head = {
      common::Sprintf(";FirstLayerShadow X%s Y%s X%s Y%s X%s Y%s X%s Y%s", formatFloat(raft.left, 3),
                      formatFloat(raft.bottom, 3), formatFloat(raft.right, 3), formatFloat(raft.bottom, 3),
                      formatFloat(raft.right, 3), formatFloat(raft.top, 3), formatFloat(raft.left, 3),
                      formatFloat(raft.top, 3)),
      ";LINES_COUNT_SERVICE=7",
      common::Sprintf(";TID: %s", job_id),
      common::Sprintf(";TASK_TIME_MERIDAN_0=%d", RoundToInt(td / 0.78)),
      common::Sprintf(";TASK_TIME_MERIDAN_1=%d", t),
      common::Sprintf(";TASK_TIME_MERIDAN_2=%d", RoundToInt(0.72 * td)),
      common::Sprintf(";TASK_TIME_MERIDAN_3=%d", RoundToInt(0.51 * td)),
      common::Sprintf(";FIL_LENGTH_MERIDAN_0=%s", formatFloat(filament, 2)),
      ";FIL_LENGTH_MERIDAN_1=0",
      previewBlock(renderPaTemplatePreviewPixels(layers)),
      ";MERIDAN_X",
      ";MERIDANX2",
      common::Sprintf(";MERIDAN_SOPLO1_TYPE=%d", nt),
      ";MERIDAN_PERIMETERS_COUNT=1",
      common::Sprintf(";MERIDAN_LAYER_WIDTH=%s", formatFloat(lw, 2)),
      common::Sprintf(";MERIDAN_INFILL_LAYER_WIDTH=%s", formatFloat(lw, 2)),
      ";MERIDAN_INFILL_PERCENT=100",
      ";MERIDAN_SUPPORT=0",
      ";MERIDAN_SOLUBLE=0",
      ";MERIDAN_ACTIVE_SOPLO=3",
      common::Sprintf(";MERIDAN_FIRST_LAYER_HEIGHT=%s", "0.2"),
      common::Sprintf(";MERIDAN_LAYER_HEIGHT=%s", "0.2"),
      common::Sprintf(";M1120 T0 R%d Z%d E1 P0", retracts, retracts),
      common::Sprintf(";M1121 T0 S0 P%d", RoundToInt(td / 0.78)),
      common::Sprintf(";M1121 T0 S1 P%d", t),
      common::Sprintf(";M1121 T0 S3 P%d", RoundToInt(0.51 * td)),
      ";MERIDAN_END_PARAMS",
  };
  for (std::string& l : paTemplateLineTypes()) head.push_back(std::move(l));
  for (const char* l : {"G21 ;dimensions in millimeters", "G90 ;absolute coordinate system",
                        "M104 T0 ;set tool temperature", "M190 ;set bed temperature and wait heating",
                        "M109 T0 ;set tool temperature and wait heating", "G28 ;home axes + bed leveling", "T10",
                        "M82 ;absolute extrusion mode", "G92 E0"}) {
    head.emplace_back(l);
  }
  // This is the lift that startLayer(0) assumes has been done; the first draw lowers the nozzle
  // from it to the layer height.
  head.push_back(common::Sprintf("G10 F%s Z%s", formatFloat(kHopFeed, 0), formatFloat(kHop, 2)));
  head.push_back(common::Sprintf(";LAYER_COUNT:%d", kLayers));

  std::size_t size = 4;
  for (const std::string& l : head) size += l.size() + 1;
  for (const std::string& l : writer.lines()) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& l : head) out.append(l).push_back('\n');
  for (const std::string& l : writer.lines()) out.append(l).push_back('\n');
  out += "M2\n";
  return out;
}

}  // namespace varnod::modules::services::calibration::pa_template
