/*
 * Turns the game board into strokes in bed millimetres, and strokes into G-code lines. ForBed
 * fixes the cell size and the origin, and the grid, marks, labels and parking point are all placed
 * from those two values, so a mark fits a drawn grid only when both use the same layout. Labels go
 * through a constant stroke font whose unit-box glyphs are scaled and shifted into place. The
 * G-code step knows nothing of the board: it takes any strokes and relies on its caller to have
 * set absolute positions and relative extrusion.
 */
#include "server/modules/services/module/game/plotter/layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "common/format.h"
#include "common/utf8.h"

namespace varnod::modules::services::battleship {
namespace {

constexpr double kMaxCell = 20;  // mm
// Glyph height, width and advance as shares of the cell and of each other.
constexpr double kGlyphHeight = 0.45;
constexpr double kGlyphWidth = 0.6;
// In glyph widths: 1 for the glyph and 0.4 for the gap after it. The text centring subtracts that
// same 0.4, so the two must change together. With 20 mm cells a glyph is 9 mm high and 5.4 mm
// wide, and the next starts 7.56 mm further on.
constexpr double kGlyphAdvance = 1.4;

// Drawing heights and feeds.
constexpr double kDrawZ = 0.25;
// Each stroke ends at this height, so the travel to the next one passes 1 mm above the drawing
// height.
constexpr double kLiftZ = 1.25;
constexpr double kZFeedrate = 600;
// Pushed out at the start of a stroke and pulled back at its end, so the filament is retracted
// between strokes. The caller must retract the same amount before the first stroke, as the
// plotter's prepare does, or that stroke starts with too much plastic.
constexpr double kPrime = 0.8;
constexpr double kPrimeFeedrate = 1800;
constexpr double kDrawFeedrate = 1200;

// The column letters of the board, А to К without Й.
constexpr char32_t kLetters[kBoardSize] = {U'А', U'Б', U'В', U'Г', U'Д', U'Е', U'Ж', U'З', U'И', U'К'};

using Font = std::map<char32_t, Strokes>;

// Built once, on first use, and only read afterwards.
const Font& TheFont() {
  // Each inner list is one line drawn without lifting, in drawing order. Coordinates stay within 0
  // to 1 on both axes, since a point outside would leave the space the text placement reserves.
  // The keys are Cyrillic letters; Latin ones that look the same are not found.
  static const Font font = {
      {U'А', {{{0, 0}, {0.5, 1}, {1, 0}}, {{0.25, 0.5}, {0.75, 0.5}}}},
      {U'Б', {{{1, 1}, {0, 1}, {0, 0}, {0.8, 0}, {1, 0.15}, {1, 0.4}, {0.8, 0.55}, {0, 0.55}}}},
      {U'В',
       {{{0, 0}, {0, 1}, {0.75, 1}, {0.95, 0.85}, {0.95, 0.7}, {0.75, 0.55}, {0, 0.55}},
        {{0.75, 0.55}, {1, 0.4}, {1, 0.15}, {0.8, 0}, {0, 0}}}},
      {U'Г', {{{1, 1}, {0, 1}, {0, 0}}}},
      {U'Д', {{{0, 0}, {0, 0.15}, {1, 0.15}, {1, 0}}, {{0.1, 0.15}, {0.3, 1}, {0.85, 1}, {0.85, 0.15}}}},
      {U'Е', {{{1, 1}, {0, 1}, {0, 0}, {1, 0}}, {{0, 0.5}, {0.8, 0.5}}}},
      {U'Ж', {{{0.5, 0}, {0.5, 1}}, {{0, 1}, {0.5, 0.5}, {0, 0}}, {{1, 1}, {0.5, 0.5}, {1, 0}}}},
      {U'З',
       {{{0, 0.85}, {0.2, 1}, {0.8, 1}, {1, 0.85}, {1, 0.65}, {0.8, 0.5}, {0.35, 0.5}},
        {{0.8, 0.5}, {1, 0.35}, {1, 0.15}, {0.8, 0}, {0.2, 0}, {0, 0.15}}}},
      {U'И', {{{0, 1}, {0, 0}, {1, 1}, {1, 0}}}},
      {U'К', {{{0, 1}, {0, 0}}, {{1, 1}, {0.05, 0.5}, {1, 0}}}},
      {U'0', {{{0.2, 0}, {0.8, 0}, {1, 0.2}, {1, 0.8}, {0.8, 1}, {0.2, 1}, {0, 0.8}, {0, 0.2}, {0.2, 0}}}},
      {U'1', {{{0.2, 0.75}, {0.6, 1}, {0.6, 0}}}},
      {U'2', {{{0, 0.8}, {0.2, 1}, {0.8, 1}, {1, 0.8}, {1, 0.6}, {0, 0}, {1, 0}}}},
      {U'3', {{{0, 1}, {1, 1}, {0.4, 0.55}, {0.8, 0.55}, {1, 0.35}, {1, 0.15}, {0.8, 0}, {0.2, 0}, {0, 0.15}}}},
      {U'4', {{{0.8, 0}, {0.8, 1}, {0, 0.3}, {1, 0.3}}}},
      {U'5', {{{1, 1}, {0, 1}, {0, 0.55}, {0.8, 0.55}, {1, 0.4}, {1, 0.15}, {0.8, 0}, {0, 0}}}},
      {U'6',
       {{{1, 1}, {0.3, 1}, {0, 0.7}, {0, 0.15}, {0.2, 0}, {0.8, 0}, {1, 0.15}, {1, 0.45}, {0.8, 0.6}, {0, 0.6}}}},
      {U'7', {{{0, 1}, {1, 1}, {0.3, 0}}}},
      {U'8',
       {{{0.2, 0.5}, {0, 0.35}, {0, 0.15}, {0.2, 0}, {0.8, 0}, {1, 0.15}, {1, 0.35}, {0.8, 0.5}, {0.2, 0.5},
         {0.05, 0.65}, {0.05, 0.85}, {0.2, 1}, {0.8, 1}, {0.95, 0.85}, {0.95, 0.65}, {0.8, 0.5}}}},
      {U'9', {{{0, 0}, {0.7, 0}, {1, 0.3}, {1, 0.85}, {0.8, 1}, {0.2, 1}, {0, 0.85}, {0, 0.55}, {0.2, 0.4}, {1, 0.4}}}},
  };
  return font;
}

std::string Utf8(char32_t c) {
  std::string out;
  common::AppendRune(out, c);
  return out;
}

// Takes the strokes by value and moves them on, so callers that pass a temporary or a moved list
// copy no points.
void Append(Strokes& to, Strokes more) { to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end())); }

}  // namespace

BedLayout BedLayout::ForBed(double width, double depth) {
  BedLayout l;
  // The shorter side decides: for 400 x 250 mm, 0.8 * 250 / 11 = 18.18, rounded down to 18.
  l.Cell = std::min(kMaxCell, std::floor(0.8 * std::min(width, depth) / 11));
  // The extra cell in X skips the column of row numbers on the left. Y needs none, as the letters
  // lie above the grid. For 300 x 300 mm: 0.5 * (300 - 220) + 20 = 60 and 40.
  l.Origin = {0.5 * (width - 11 * l.Cell) + l.Cell, 0.5 * (depth - 11 * l.Cell)};
  return l;
}

Point BedLayout::CellCorner(const battleship::Cell& at) const {
  // Board rows count down from the far edge while bed Y grows towards it, so the row is flipped:
  // with the origin at Y 40 and 20 mm cells, row 0 starts at 40 + 9 * 20 = 220 and row 9 at 40.
  return {Origin.X + at.X * Cell, Origin.Y + (kBoardSize - 1 - at.Y) * Cell};
}

Point BedLayout::Park() const { return {Origin.X + 10.5 * Cell, Origin.Y}; }

Strokes BedLayout::Grid() const {
  Strokes horizontal, vertical;
  // Inclusive, because ten cells need eleven lines.
  for (int i = 0; i <= kBoardSize; ++i) {
    Stroke h = {{Origin.X, Origin.Y + i * Cell}, {Origin.X + kBoardSize * Cell, Origin.Y + i * Cell}};
    Stroke v = {{Origin.X + i * Cell, Origin.Y + kBoardSize * Cell}, {Origin.X + i * Cell, Origin.Y}};
    // Every second line runs backwards, so it starts beside the end of the one before and the
    // travel between them is one cell instead of the width of the grid.
    if (i % 2 == 1) {
      std::reverse(h.begin(), h.end());
      std::reverse(v.begin(), v.end());
    }
    horizontal.push_back(std::move(h));
    vertical.push_back(std::move(v));
  }
  Strokes all = std::move(horizontal);
  Append(all, std::move(vertical));
  for (int k = 0; k < kBoardSize; ++k) {
    Append(all, text(Utf8(kLetters[k]), Origin.X + (k + 0.5) * Cell, Origin.Y + 10.5 * Cell));
    // The row with index 0 is the farthest one, so its number sits 9.5 cells above the origin and
    // the last number, 10, half a cell above it.
    Append(all, text(std::to_string(k + 1), Origin.X - 0.5 * Cell, Origin.Y + (kBoardSize - 1 - k + 0.5) * Cell));
  }
  return all;
}

Strokes BedLayout::Mark(const battleship::Cell& at, bool hit) const {
  const Point c0 = CellCorner(at);
  const double c = Cell;
  if (hit) {
    return {{{c0.X + 0.22 * c, c0.Y + 0.22 * c}, {c0.X + 0.78 * c, c0.Y + 0.78 * c}},
            {{c0.X + 0.22 * c, c0.Y + 0.78 * c}, {c0.X + 0.78 * c, c0.Y + 0.22 * c}}};
  }
  const Point centre = {c0.X + 0.5 * c, c0.Y + 0.5 * c};
  Strokes circles;
  for (const double r : {0.12 * c, 0.06 * c}) {
    Stroke circle;
    // Seventeen points for sixteen segments: the last one repeats the first, up to rounding, and
    // closes the circle.
    for (int k = 0; k <= 16; ++k) {
      const double angle = k * 2 * std::numbers::pi / 16;
      circle.push_back({centre.X + r * std::cos(angle), centre.Y + r * std::sin(angle)});
    }
    circles.push_back(std::move(circle));
  }
  return circles;
}

Strokes BedLayout::text(std::string_view s, double cx, double cy) const {
  std::vector<char32_t> chars;
  while (!s.empty()) {
    // Decoding first makes a two-byte Cyrillic letter count as one character in the centring
    // below.
    const common::Rune r = common::DecodeRune(s);
    chars.push_back(r.r);
    s.remove_prefix(r.width);
  }
  const double h = kGlyphHeight * Cell;
  const double w = kGlyphWidth * h;
  const double a = kGlyphAdvance * w;
  // The text is as wide as its advances less the gap after the last glyph. For "10" with 20 mm
  // cells that is 2 * 7.56 - 2.16 = 12.96 mm, so it starts 6.48 mm left of the centre.
  double x0 = cx - 0.5 * (static_cast<double>(chars.size()) * a - 0.4 * w);
  const double y0 = cy - 0.5 * h;
  Strokes out;
  for (const char32_t c : chars) {
    if (const Strokes* glyph = Glyph(c)) {
      for (const Stroke& unit : *glyph) {
        Stroke placed;
        for (const Point& p : unit) placed.push_back({x0 + p.X * w, y0 + p.Y * h});
        out.push_back(std::move(placed));
      }
    }
    // Also done for a character without a glyph, which leaves a blank of normal width and keeps
    // the rest in place.
    x0 += a;
  }
  return out;
}

const Strokes* Glyph(char32_t c) {
  const Font& font = TheFont();
  const auto it = font.find(c);
  // Points into the static font, so the caller neither frees it nor has to copy it.
  return it == font.end() ? nullptr : &it->second;
}

std::vector<std::string> GCode(const Strokes& strokes, double flow, double travel_feedrate) {
  const double per_mm = kExtrusionPerMm * flow;
  std::vector<std::string> lines;
  for (const Stroke& s : strokes) {
    // Also keeps front() below from being called on an empty stroke.
    if (s.size() < 2) continue;
    lines.push_back(common::Sprintf("G0 X%.2f Y%.2f F%.0f", s.front().X, s.front().Y, travel_feedrate));
    lines.push_back(common::Sprintf("G1 Z%.2f F%.0f", kDrawZ, kZFeedrate));
    lines.push_back(common::Sprintf("G1 E%.2f F%.0f", kPrime, kPrimeFeedrate));
    for (std::size_t i = 1; i < s.size(); ++i) {
      const double length = std::hypot(s[i].X - s[i - 1].X, s[i].Y - s[i - 1].Y);
      // E is the amount for this segment alone, which is right only in relative extrusion mode: 5
      // mm at flow 1 gives E0.2339. The length comes from the unrounded points, not from the two
      // decimals printed.
      lines.push_back(common::Sprintf("G1 X%.2f Y%.2f E%.4f F%.0f", s[i].X, s[i].Y, length * per_mm, kDrawFeedrate));
    }
    lines.push_back(common::Sprintf("G1 E-%.2f F%.0f", kPrime, kPrimeFeedrate));
    lines.push_back(common::Sprintf("G1 Z%.2f F%.0f", kLiftZ, kZFeedrate));
  }
  return lines;
}

}  // namespace varnod::modules::services::battleship
