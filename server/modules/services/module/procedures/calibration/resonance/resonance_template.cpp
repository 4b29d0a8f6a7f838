/*
 * Generates the L-shaped test job as text, rewrites a job so that each layer runs at its own
 * shaper frequency, and converts between heights, layers and frequencies. Writer turns point lists
 * into move lines, and its totals go into the header joined in front of them.
 * prepareResonanceTemplate inserts a shaper command after each layer's M532 line and returns the
 * new text with one height per layer. NearestLayer and resonanceDefaultHeight work on such a
 * height list, and LayerFrequency maps a layer index to its frequency. The template and the two
 * instruction pictures are built on first use and kept until the process ends.
 */
#include "server/modules/services/module/procedures/calibration/resonance/resonance_template.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"
#include "stb_image_write.h"

namespace varnod::modules::services::calibration::resonance {
namespace {

using pa_template::formatFloat;

constexpr std::string_view kEnd = "\r\n";
constexpr double kLayerHeight = 0.2;
constexpr double kLineWidth = 0.45;
constexpr double kFilamentArea = 2.405;  // 1.75 mm filament
// The L: its corner at (kX0, kY0), the X leg 107 mm long, the Y leg 100 mm, both 6.5 mm
// thick, printed as one closed wall.
constexpr double kX0 = 40;
constexpr double kY0 = 40;
constexpr double kLegX = 107;
constexpr double kLegY = 100;
constexpr double kThickness = 6.5;
constexpr double kSkirtGap = 4;
constexpr int kSkirtLayers = 3;
// Used both for the F value of the printing moves and for the time estimate. The M1109 table in
// BuildResonanceTemplate writes its 40 as a literal, so a change here does not reach it.
constexpr double kWallSpeed = 40;    // mm/s
constexpr double kTravelSpeed = 150;  // mm/s

// Line type numbers, used as the S value of M1105 and as rows of the M1109 table, which covers 0
// to 28. prepareResonanceTemplate matches the wall's selection as the literal text "M1105 S0", so
// the wall number is tied to that string.
constexpr int kTypeWall = 0;
constexpr int kTypeSkirt = 18;
constexpr int kTypeSkin = 26;

// Only a reservation estimate: a job that adds more per layer still comes out right, at the price
// of a reallocation.
constexpr std::size_t kAddedPerLayer = 128;

struct Point {
  double x, y;
};

// Closed outline, counter-clockwise from the corner, with the first point repeated at the end so
// that Path prints the last side too. The sides add up to 107 + 6.5 + 100.5 + 93.5 + 6.5 + 100 =
// 414 mm, about 10.35 s per layer at 40 mm/s.
std::vector<Point> WallOutline() {
  return {{kX0, kY0},
          {kX0 + kLegX, kY0},
          {kX0 + kLegX, kY0 + kThickness},
          {kX0 + kThickness, kY0 + kThickness},
          {kX0 + kThickness, kY0 + kLegY},
          {kX0, kY0 + kLegY},
          {kX0, kY0}};
}

// A rectangle around the bounding box of the L, not a contour that follows it: from (36, 36) to
// (151, 144).
std::vector<Point> SkirtOutline() {
  const double l = kX0 - kSkirtGap, b = kY0 - kSkirtGap;
  const double r = kX0 + kLegX + kSkirtGap, t = kY0 + kLegY + kSkirtGap;
  return {{l, b}, {r, b}, {r, t}, {l, t}, {l, b}};
}

// The bottom skin: lines across each leg, one line width apart, inside the wall.
std::vector<std::vector<Point>> SkinLines() {
  std::vector<std::vector<Point>> lines;
  const double in = kLineWidth;
  // The 1e-9 keeps a last line that lands on the limit from being lost to accumulated rounding.
  // Here y runs from 40.45 in steps of 0.45 up to 45.85, which is 13 lines; the next, 46.3, is
  // past the limit of 46.05.
  for (double y = kY0 + in; y <= kY0 + kThickness - in + 1e-9; y += kLineWidth) {
    lines.push_back({{kX0 + in, y}, {kX0 + kLegX - in, y}});
  }
  // These lines start at the upper edge of the X leg, y = 46.5, because the first loop has already
  // filled the corner square; starting at kY0 would print it twice.
  for (double x = kX0 + in; x <= kX0 + kThickness - in + 1e-9; x += kLineWidth) {
    lines.push_back({{x, kY0 + kThickness}, {x, kY0 + kLegY - in}});
  }
  return lines;
}

double Length(const std::vector<Point>& p) {
  double d = 0;
  for (std::size_t i = 1; i < p.size(); ++i) d += std::hypot(p[i].x - p[i - 1].x, p[i].y - p[i - 1].y);
  return d;
}

// The move lines of the layers, with the filament and the time they take.
class Writer {
 public:
  void Line(std::string line) { lines_.push_back(std::move(line)); }
  // Must come before the layer's paths: it sets the Z that Path writes and restarts the extruder
  // position. The job uses absolute extrusion (M82), so e_ has to return to 0 together with G92
  // E0, or the next move would extrude the sum of the earlier layers again. Layer 0 prints at Z
  // 0.20, not at 0.
  void StartLayer(int layer) {
    z_ = (layer + 1) * kLayerHeight;
    Line(common::Sprintf(";LAYER:%d", layer));
    Line(common::Sprintf("M532 L%d Z%s R0.2", layer, formatFloat(z_, 2)));
    Line("G92 E0");
    e_ = 0;
  }
  // The selected type carries over from layer to layer, so repeats write nothing. Once the skirt
  // layers are done, the wall type stays selected and the later layers contain no M1105 line. The
  // initial -1 matches no type, so the first call always writes.
  void Type(int type) {
    if (type == type_) return;
    Line(common::Sprintf("M1105 S%d", type));
    type_ = type;
  }
  // Travels to the first point without extruding, then prints to each following one; a path of one
  // point is only a travel. The time is distance over speed, without acceleration or the Z move,
  // and the first travel is counted from (0, 0).
  void Path(const std::vector<Point>& p) {
    if (p.empty()) return;
    const double travel = std::hypot(p.front().x - x_, p.front().y - y_);
    seconds_ += travel / kTravelSpeed;
    Line(common::Sprintf("G0 X%s Y%s Z%s", formatFloat(p.front().x, 3), formatFloat(p.front().y, 3),
                         formatFloat(z_, 2)));
    for (std::size_t i = 1; i < p.size(); ++i) {
      const double d = std::hypot(p[i].x - p[i - 1].x, p[i].y - p[i - 1].y);
      // The volume of the line divided by the filament's cross-section gives the filament length:
      // a 107 mm side takes 107 * 0.2 * 0.45 / 2.405, about 4.004 mm. e_ restarts with each layer,
      // while filament_ runs on as the total for the header.
      e_ += d * kLayerHeight * kLineWidth / kFilamentArea;
      filament_ += d * kLayerHeight * kLineWidth / kFilamentArea;
      // Every printing move names its feed rate: one without runs at its line type's
      // nominal speed, which for the fast wall type is far above the wall speed.
      Line(common::Sprintf("G1 X%s Y%s E%s F%s", formatFloat(p[i].x, 3), formatFloat(p[i].y, 3), formatFloat(e_, 5),
                           formatFloat(kWallSpeed * 60, 0)));
    }
    seconds_ += Length(p) / kWallSpeed;
    x_ = p.back().x;
    y_ = p.back().y;
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  double Filament() const { return filament_; }
  double Seconds() const { return seconds_; }

 private:
  std::vector<std::string> lines_;
  double z_ = 0, e_ = 0, x_ = 0, y_ = 0, filament_ = 0, seconds_ = 0;
  int type_ = -1;
};

// ---- pictures ----------------------------------------------------------------------------

void AppendPng(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// The pixels must be w * h * channels bytes, row by row from the top and without padding, since
// the stride passed is w * channels. The result of the encoder is not checked: a failed encoding
// shows as an empty string.
std::string EncodePng(const std::vector<std::uint8_t>& pixels, int w, int h, int channels) {
  std::string png;
  stbi_write_png_to_func(AppendPng, &png, w, h, channels, pixels.data(), w * channels);
  return png;
}

// The L seen from above, black on white, filling the preview.
std::vector<std::uint8_t> PreviewPixels(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * size, 255);
  // One scale for both axes keeps the proportions, and the longer leg decides it: (250 - 20) / 107
  // is about 2.15 pixels per mm, with a margin of 10 pixels on each side.
  const double scale = (size - 20) / std::max(kLegX, kLegY);
  auto set = [&](double x, double y) {
    const int col = static_cast<int>(10 + (x - kX0) * scale);
    // Image rows count downwards while the bed's Y grows upwards, hence the flip: the corner of
    // the L lands at column 10, row 239.
    const int row = size - 1 - static_cast<int>(10 + (y - kY0) * scale);
    if (col >= 0 && col < size && row >= 0 && row < size) px[static_cast<std::size_t>(row) * size + col] = 0;
  };
  const auto outline = WallOutline();
  for (std::size_t i = 1; i < outline.size(); ++i) {
    const Point a = outline[i - 1], b = outline[i];
    // Two samples per pixel of length leave no gaps in the line, and the + 1 keeps the divisor
    // below from being zero.
    const int steps = static_cast<int>(std::hypot(b.x - a.x, b.y - a.y) * scale * 2) + 1;
    for (int s = 0; s <= steps; ++s) set(a.x + (b.x - a.x) * s / steps, a.y + (b.y - a.y) * s / steps);
  }
  return px;
}

std::string PreviewBlock() {
  constexpr int kSize = 250;
  const std::string png = EncodePng(PreviewPixels(kSize), kSize, kSize, 1);
  constexpr std::size_t kPerLine = 96;
  constexpr char kHex[] = "0123456789ABCDEF";
  // Rounded up, and counting only the data lines: 100 bytes are 200 digits, so (200 + 95) / 96 = 3
  // lines.
  const std::size_t lines = (png.size() * 2 + kPerLine - 1) / kPerLine;
  std::string out = common::Sprintf(";LINES_COUNT_IMAGE=%d", lines);
  // Starts as if a line were full, so that the first digit opens a new line with its semicolon.
  // The block ends without a line end; the joining loop of BuildResonanceTemplate adds it.
  std::size_t column = kPerLine;
  for (const char byte : png) {
    for (const int nibble : {(static_cast<unsigned char>(byte) >> 4) & 0xF, static_cast<unsigned char>(byte) & 0xF}) {
      if (column == kPerLine) {
        out.append(kEnd).push_back(';');
        column = 0;
      }
      out += kHex[nibble];
      ++column;
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- the built-in test print ----------------------------------------------------------------

std::string BuildResonanceTemplate() {
  // The layers are written first because the header in front of them needs their total time and
  // filament.
  Writer w;
  for (int layer = 0; layer < kTemplateLayers; ++layer) {
    w.StartLayer(layer);
    if (layer < kSkirtLayers) {
      w.Type(kTypeSkirt);
      w.Path(SkirtOutline());
    }
    if (layer == 0) {
      w.Type(kTypeSkin);
      for (const auto& line : SkinLines()) w.Path(line);
    }
    w.Type(kTypeWall);
    w.Path(WallOutline());
  }

  const double l = kX0 - kSkirtGap, b = kY0 - kSkirtGap;
  const double r = kX0 + kLegX + kSkirtGap, t = kY0 + kLegY + kSkirtGap;
  // The estimate at the nominal speeds goes into TASK_TIME_MERIDAN_1 and M1121 as it is; the other
  // three task times are the same estimate scaled by fixed factors.
  const auto seconds = std::llround(w.Seconds());
  std::vector<std::string> head = {
      common::Sprintf(";FirstLayerShadow X%s Y%s X%s Y%s X%s Y%s X%s Y%s", formatFloat(l, 3), formatFloat(b, 3),
                      formatFloat(r, 3), formatFloat(b, 3), formatFloat(r, 3), formatFloat(t, 3), formatFloat(l, 3),
                      formatFloat(t, 3)),
      ";LINES_COUNT_SERVICE=7",
      ";TID: 6f1d2c8e-3b4a-4e5f-9a7b-2c1d0e9f8a76",
      common::Sprintf(";TASK_TIME_MERIDAN_0=%d", std::llround(w.Seconds() / 0.78)),
      common::Sprintf(";TASK_TIME_MERIDAN_1=%d", seconds),
      common::Sprintf(";TASK_TIME_MERIDAN_2=%d", std::llround(0.72 * w.Seconds())),
      common::Sprintf(";TASK_TIME_MERIDAN_3=%d", std::llround(0.51 * w.Seconds())),
      common::Sprintf(";FIL_LENGTH_MERIDAN_0=%s", formatFloat(w.Filament(), 2)),
      ";FIL_LENGTH_MERIDAN_1=0",
      PreviewBlock(),
      ";MERIDAN_X",
      ";MERIDANX2",
      ";MERIDAN_SOPLO1_TYPE=3",
      ";MERIDAN_PERIMETERS_COUNT=1",
      common::Sprintf(";MERIDAN_LAYER_WIDTH=%s", formatFloat(kLineWidth, 2)),
      common::Sprintf(";MERIDAN_INFILL_LAYER_WIDTH=%s", formatFloat(kLineWidth, 2)),
      ";MERIDAN_INFILL_PERCENT=100",
      ";MERIDAN_SUPPORT=0",
      ";MERIDAN_SOLUBLE=0",
      ";MERIDAN_ACTIVE_SOPLO=3",
      ";MERIDAN_FIRST_LAYER_HEIGHT=0.2",
      ";MERIDAN_LAYER_HEIGHT=0.2",
      ";M1120 T0 R0 Z0 E1 P0",
      common::Sprintf(";M1121 T0 S0 P%d", seconds),
      ";MERIDAN_END_PARAMS",
  };
  // The line types 0 … 28: the outer wall at acceleration 2000 and the fast type 15 at
  // 7000, whose motion settings the prepared layers give the wall. Every type names base
  // profile 1, the outer wall's, as a slicer's job does: the sweep prints at the user's
  // wall speed (the procedure forces the fast speed mode for it).
  for (int type = 0; type <= 28; ++type) {
    // The prepared job prints the wall as type 15, so the acceleration of 7000 is the one its
    // sweep gets; the 2000 of type 0 applies only while "M1105 S0" is left unreplaced.
    int accel = 3000;
    if (type == kTypeWall) accel = 2000;
    if (type == 15) accel = 7000;
    if (type == kTypeSkirt || type == kTypeSkin) accel = 1000;
    const std::string_view note = type == kTypeWall    ? " ;outer wall"
                                  : type == 15         ? " ;fast wall"
                                  : type == kTypeSkirt ? " ;skirt"
                                  : type == kTypeSkin  ? " ;bottom skin"
                                                       : "";
    head.push_back(common::Sprintf("M1109 S%d P1 V%d A%d J8 I1%s", type, type == 15 ? 150 : 40, accel, note));
  }
  for (const char* line : {"G21", "G90", "M104 T0", "M190", "M109 T0", "G28 ;home axes + bed leveling", "T10",
                           "M82 ;absolute extrusion mode"}) {
    head.emplace_back(line);
  }
  head.push_back(common::Sprintf(";LAYER_COUNT:%d", kTemplateLayers));
  const std::vector<std::string> tail = {
      ";SETTINGS: single wall, one line wide, 0.2 mm layers",
      ";SETTINGS: shaper frequency set per layer from 20 Hz to 70 Hz",
      "M2",
  };

  // Pointers, so the parts are not copied before joining. The first pass adds up the exact size,
  // line ends included, and the second then fills one allocation.
  const std::array<const std::vector<std::string>*, 3> parts = {&head, &w.Lines(), &tail};
  std::size_t size = 0;
  for (const auto* part : parts) {
    for (const std::string& line : *part) size += line.size() + kEnd.size();
  }
  std::string out;
  out.reserve(size);
  for (const auto* part : parts) {
    for (const std::string& line : *part) out.append(line).append(kEnd);
  }
  return out;
}

// Built on the first call, with initialisation that is thread-safe by the language's rules; the
// reference stays valid until the program ends.
const std::string& ResonanceTemplate() {
  static const std::string job = BuildResonanceTemplate();
  return job;
}

// The leg standing on the bed seen face on, its best band marked green and the height
// from the bed to it marked red; the other leg shows as the L's short end.
std::string InstructionPicture(Leg leg) {
  const bool x_leg = leg == Leg::kAlongX;
  constexpr int kW = 480, kH = 320;
  using Rgba = std::array<std::uint8_t, 4>;
  // All zero means fully transparent, so whatever is not painted below lets the page's background
  // through.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4, 0);
  // Fills from (x0, y0) up to but not including (x1, y1), clipped to the picture. It overwrites
  // instead of blending, so the green band has to be drawn after the wall.
  auto rect = [&](int x0, int y0, int x1, int y1, Rgba c) {
    for (int y = std::max(0, y0); y < std::min(kH, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(kW, x1); ++x) {
        std::copy(c.begin(), c.end(), px.begin() + (static_cast<std::ptrdiff_t>(y) * kW + x) * 4);
      }
    }
  };
  const Rgba bed{90, 90, 90, 255}, wall{170, 170, 170, 255}, best{40, 170, 70, 255}, mark{220, 40, 40, 255};
  rect(20, 280, 460, 300, bed);
  // The measured leg is drawn long, the other one as the short end of the L.
  const int long_from = x_leg ? 60 : 300, long_to = x_leg ? 380 : 420;
  rect(long_from, 40, long_to, 280, wall);
  rect(x_leg ? 380 : 240, 40, x_leg ? 420 : 300, 280, Rgba{130, 130, 130, 255});
  rect(long_from, 130, long_to, 150, best);
  // The red line runs from the middle of the green band (rows 130 to 150) down to the top of the
  // bed at row 280, with a crossbar at each end: the height to measure is to the band's centre.
  rect(30, 140, 40, 280, mark);
  rect(22, 140, 48, 144, mark);
  rect(22, 276, 48, 280, mark);
  return EncodePng(px, kW, kH, 4);
}

// The axes are crossed on purpose: vibration along X moves the nozzle sideways to a wall that runs
// along Y and so shows as ripples on its face. Any character other than 'X' is taken as Y.
Leg MeasuredLeg(char axis) { return axis == 'X' ? Leg::kAlongY : Leg::kAlongX; }

const std::string& InstructionPictureX() {
  static const std::string png = InstructionPicture(MeasuredLeg('X'));
  return png;
}

const std::string& InstructionPictureY() {
  static const std::string png = InstructionPicture(MeasuredLeg('Y'));
  return png;
}

// ---- preparation ----------------------------------------------------------------------------

std::string_view ShaperName(std::uint8_t kind) {
  // Kind 2 has no case of its own: it becomes "mzv" through the default, as does any unknown kind.
  switch (kind) {
    case 1: return "zv";
    case 3: return "zvd";
    case 4: return "ei";
    case 5: return "2hump_ei";
    case 6: return "3hump_ei";
    default: return "mzv";
  }
}

// Returns only 1 or 2, which ShaperName turns into "zv" and "mzv": type 11 gives "zv", type 14
// gives "mzv".
std::uint8_t ShaperKindForPrinterType(std::uint32_t type) {
  switch (type) {
    case 4:
    case 5:
    case 11:
    case 12:
    case 13:
    case 16: return 1;
    default: return 2;
  }
}

// Spreads the range evenly with both ends included, so the first layer gets the lowest frequency
// and the last the highest. From 20 to 70 Hz over 101 layers the step is 0.5 Hz, and layer 40 runs
// at 40 Hz. Fewer than two layers would divide by zero, hence the early return.
double LayerFrequency(std::size_t layer, std::size_t layers) {
  if (layers < 2) return kLowestFrequency;
  return (kHighestFrequency - kLowestFrequency) / static_cast<double>(layers - 1) * static_cast<double>(layer) +
         kLowestFrequency;
}

// Works in two passes: the first finds the layer count, which the frequency of every layer depends
// on, and the second copies the job line by line with the additions. Any error discards the whole
// output, so a caller never gets a partly prepared job.
common::Result<PreparedTemplate> prepareResonanceTemplate(std::string_view job, std::uint8_t kind) {
  constexpr std::string_view kCountPrefix = ";LAYER_COUNT:";
  std::optional<long long> count;
  for (std::size_t at = 0; at < job.size();) {
    const std::size_t lf = job.find('\n', at);
    std::string_view line = job.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? job.size() : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= kCountPrefix.size() - 1 || !line.starts_with(kCountPrefix)) continue;
    const std::string_view rest = Trim(line.substr(kCountPrefix.size()));
    count = parseResonanceInt(rest);
    if (!count) {
      return common::Fail(common::Errorf("parse the layer count: %w",
                                         common::Error(common::Sprintf("invalid integer %q", std::string(rest)))));
    }
    // The first count line decides; later ones are not read.
    break;
  }
  // A count of 0, 1 or below is refused with the same message as a missing one, since a sweep
  // needs two ends. The cast to an unsigned size below relies on this check.
  if (!count || *count < 2) return common::Fail(common::Error("the template does not contain the layer count"));
  const auto layers = static_cast<std::size_t>(*count);

  PreparedTemplate out;
  // Indexed by layer number, not by position in the file. `seen` tells a height that was read from
  // the initial 0.
  out.heights.assign(layers, 0);
  std::vector<bool> seen(layers, false);
  const std::string_view name = ShaperName(kind);
  // A layer adds its shaper line and a fan line, about 105 bytes with CR LF; 128 per
  // layer keeps the built-in job (and its few fan lines after type changes) in the one
  // buffer reserved here.
  out.job.reserve(job.size() + kAddedPerLayer * layers);

  for (std::size_t at = 0; at < job.size();) {
    const std::size_t lf = job.find('\n', at);
    const std::size_t next = lf == std::string_view::npos ? job.size() : lf + 1;
    std::string_view piece = job.substr(at, next - at);
    at = next;
    // Each line keeps its own kind of end, and the added lines copy it, so jobs with LF and with
    // CR LF both stay uniform. Only a last line without an end leaves this empty.
    std::string_view end;
    std::string_view body = piece;
    if (body.ends_with("\r\n")) {
      end = "\r\n";
      body.remove_suffix(2);
    } else if (body.ends_with('\n')) {
      end = "\n";
      body.remove_suffix(1);
    }
    // Lines added after one without an end get a line feed, which then ends it too.
    auto ended = [&] {
      if (end.empty()) {
        out.job.push_back('\n');
        end = "\n";
      }
    };
    // The whole line has to match, so one with a trailing comment keeps its type. Type 15 is the
    // fast wall of the built-in job's table; the moves still run at 40 mm/s there because each
    // names its own F.
    if (body == "M1105 S0" || body == "M1105 S27" || body == "M1105 S28") body = "M1105 S15";
    out.job.append(body).append(end);
    // Every type selection is followed by full fan, skirt and skin included, not only the replaced
    // wall types.
    if (body.size() > 4 && body.starts_with("M1105")) {
      ended();
      out.job.append("M106 S255").append(end);
    }
    if (body.size() > 3 && body.starts_with("M532")) {
      const gcode_handling::GCode code = gcode_handling::CommandToGcode(body);
      const std::string* l_text = code.Param("L");
      const std::string* z_text = code.Param("Z");
      // The prefix test also lets longer command numbers through, so the parsed command is
      // compared again. A line with L or Z absent or unreadable is kept as it is but does not mark
      // its layer, which then ends in the "missing" error unless another line supplies it.
      if (code.Command != "M532" || l_text == nullptr || z_text == nullptr) continue;
      const auto l = parseResonanceInt(*l_text);
      const auto z = parseResonanceFloat(*z_text);
      if (!l || !z) continue;
      // Layer numbers count from 0, so the count itself is already out of range; the check also
      // guards the indexing below.
      if (*l < 0 || *l >= *count) return common::Fail(common::Error(common::Sprintf("layer %d is out of range", *l)));
      const auto index = static_cast<std::size_t>(*l);
      if (seen[index]) return common::Fail(common::Error(common::Sprintf("layer %d repeats in the template", *l)));
      seen[index] = true;
      out.heights[index] = *z;
      ended();
      // Taken from the layer's number, so the order of the layers in the file does not matter.
      // Both axes get the same frequency; which axis a reading belongs to depends on the leg it
      // was taken from.
      const double f = LayerFrequency(index, layers);
      std::array<char, 160> line{};
      // snprintf returns the full length even when it cuts the text, and that length is used for
      // the append, so the line must stay below 160 characters. With the longest name, "3hump_ei",
      // and two-digit frequencies it has 102. The explicit lengths are there because a string_view
      // need not end in a null.
      const int n = std::snprintf(line.data(), line.size(),
                                  "SET_INPUT_SHAPER SHAPER_TYPE_X=%.*s SHAPER_TYPE_Y=%.*s SHAPER_FREQ_X=%.2f "
                                  "SHAPER_FREQ_Y=%.2f",
                                  static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()),
                                  name.data(), f, f);
      out.job.append(line.data(), static_cast<std::size_t>(std::max(0, n))).append(end);
      out.job.append("M106 S255").append(end);
    }
  }
  // Guarantees that every height was read; a leftover 0 would be a false candidate for
  // NearestLayer.
  for (std::size_t i = 0; i < layers; ++i) {
    if (!seen[i]) return common::Fail(common::Error(common::Sprintf("layer %d is missing in the template", i)));
  }
  return out;
}

// ---- heights and frequencies ----------------------------------------------------------------

double resonanceDefaultHeight(double frequency, const std::vector<double>& heights) {
  const std::size_t n = heights.size();
  // Written as a negated range test so that not-a-number fails it too; such values and those
  // outside the sweep get the middle layer.
  if (!(frequency >= kLowestFrequency && frequency <= kHighestFrequency)) return heights[n / 2];
  // Rounds to the nearest layer: 45 Hz in a sweep from 20 to 70 Hz over 101 layers gives 25 / 50 *
  // 100 = 50, so heights[50].
  const double at = std::round((frequency - kLowestFrequency) / (kHighestFrequency - kLowestFrequency) *
                               static_cast<double>(n - 1));
  return heights[std::min(n - 1, static_cast<std::size_t>(at))];
}

// Does not need sorted heights. The strict comparison lets the lower index win a tie: 1.5 among
// {1, 2, 3} gives 0. A height beyond the print gives the closest end, and an empty list gives 0,
// which is then not a valid index.
std::size_t NearestLayer(double height, const std::vector<double>& heights) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < heights.size(); ++i) {
    if (std::abs(heights[i] - height) < std::abs(heights[best] - height)) best = i;
  }
  return best;
}

// Expects "input_field:<field>:<value>": with the field "resonance_height_x", the id
// "input_field:resonance_height_x:12.4" gives 12.4. The field name ends at the first colon, so it
// cannot contain one itself. Another field and an unreadable number both give nullopt.
std::optional<double> parseResonanceHeightInteraction(std::string_view id, std::string_view field_id) {
  constexpr std::string_view kPrefix = "input_field:";
  if (id.size() <= kPrefix.size() - 1 || !id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.substr(0, colon) != field_id) return std::nullopt;
  return parseResonanceFloat(rest.substr(colon + 1));
}

// The whole text must be a decimal integer: "12a", an empty text and a value too large for long
// long give nullopt. from_chars skips no spaces and takes no plus sign, so both are removed first.
std::optional<long long> parseResonanceInt(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Same rules as parseResonanceInt, for decimal numbers. from_chars ignores the locale, so the
// separator is always a point and "12,4" is refused because the comma is left over.
std::optional<double> parseResonanceFloat(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Not-a-number would pass every range check of a measurement page.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace varnod::modules::services::calibration::resonance
