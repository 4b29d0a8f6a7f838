// The resonance test print: what the generator writes, how the preparation gives each
// layer its shaper line, and how heights turn back into frequencies.
#include "server/modules/services/module/procedures/calibration/resonance/resonance_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <sstream>
#include <utility>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/services/module/procedures/calibration/common/testing/template_speeds.h"
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"
#include "stb_image.h"

namespace varnod::modules::services::calibration::resonance {
namespace {

std::vector<std::string> Lines(const std::string& job) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < job.size()) {
    const std::size_t lf = job.find('\n', at);
    out.push_back(job.substr(at, lf == std::string::npos ? std::string::npos : lf + 1 - at));
    at = lf == std::string::npos ? job.size() : lf + 1;
  }
  return out;
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

// ---- the generated job -----------------------------------------------------------------

TEST(ResonanceTemplateTest, BuiltInJobHasItsFixedParts) {
  const std::string& job = ResonanceTemplate();
  EXPECT_EQ(job, BuildResonanceTemplate());  // the same bytes every time
  const auto lines = Lines(job);
  for (const std::string& l : lines) ASSERT_TRUE(l.ends_with("\r\n")) << l;
  EXPECT_TRUE(lines.front().starts_with(";FirstLayerShadow X"));
  EXPECT_EQ(lines.back(), "M2\r\n");

  int types = 0;
  for (const std::string& l : lines) types += l.starts_with("M1109 ") ? 1 : 0;
  EXPECT_EQ(types, 29);
  EXPECT_NE(IndexOf(lines, "M1109 S0 P1 V40 A2000 J8 I1 ;outer wall\r\n"), lines.size());
  EXPECT_NE(IndexOf(lines, "M1109 S15 P1 V150 A7000 J8 I1 ;fast wall\r\n"), lines.size());

  // The start block in its order, then the layer count.
  std::size_t at = IndexOf(lines, "G21\r\n");
  for (const char* l : {"G90", "M104 T0", "M190", "M109 T0", "G28 ;home axes + bed leveling", "T10",
                        "M82 ;absolute extrusion mode", ";LAYER_COUNT:250"}) {
    EXPECT_EQ(lines.at(++at), std::string(l) + "\r\n");
  }

  // 250 markers of 0.2 mm each; the skirt and the skin only low down, the wall type
  // chosen once and kept from layer 3 on; every wall a closed L in XY.
  std::vector<int> type_changes(250, 0);
  int layer = -1;
  double min_x = 1e9, max_x = -1e9, min_y = 1e9, max_y = -1e9;
  for (const std::string& l : lines) {
    if (l.starts_with("M532 ")) {
      ++layer;
      EXPECT_EQ(l, common::Sprintf("M532 L%d Z%s R0.2\r\n", layer, pa_template::formatFloat(0.2 * (layer + 1), 2)));
    }
    if (l.starts_with("M1105 ")) ++type_changes.at(static_cast<std::size_t>(layer));
    if (layer >= 3 && l.starts_with("G1 ")) {
      const auto m = gcode_handling::ParseMoveLineFast(l);
      ASSERT_TRUE(m && m->HasX && m->HasY);
      min_x = std::min(min_x, m->X), max_x = std::max(max_x, m->X);
      min_y = std::min(min_y, m->Y), max_y = std::max(max_y, m->Y);
    }
  }
  EXPECT_EQ(layer, 249);
  EXPECT_EQ(type_changes[0], 3);  // skirt, skin, wall
  EXPECT_EQ(type_changes[1], 2);  // skirt, wall
  EXPECT_EQ(type_changes[2], 2);
  for (std::size_t i = 3; i < 250; ++i) ASSERT_EQ(type_changes[i], 0) << i;
  EXPECT_NEAR(max_x - min_x, 107, 1);
  EXPECT_NEAR(max_y - min_y, 100, 1);
}

TEST(ResonanceTemplateTest, PreviewAndInstructionPicturesDecode) {
  // The preview: hex lines after ";LINES_COUNT_IMAGE=", a 250 × 250 PNG.
  const auto lines = Lines(ResonanceTemplate());
  std::size_t at = 0;
  while (at < lines.size() && !lines[at].starts_with(";LINES_COUNT_IMAGE=")) ++at;
  ASSERT_LT(at, lines.size());
  const int count = std::stoi(lines[at].substr(19));
  std::string png;
  for (int i = 1; i <= count; ++i) {
    const std::string& l = lines[at + static_cast<std::size_t>(i)];
    for (std::size_t c = 1; c + 1 < l.size() - 1; c += 2) png.push_back(static_cast<char>(std::stoi(l.substr(c, 2), nullptr, 16)));
  }
  struct Picture {
    std::string bytes;
    int width, height;
  };
  for (const Picture& p : {Picture{png, 250, 250}, Picture{InstructionPictureX(), 480, 320},
                           Picture{InstructionPictureY(), 480, 320}}) {
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(p.bytes.data()),
                                              static_cast<int>(p.bytes.size()), &w, &h, &n, 0);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, p.width);
    EXPECT_EQ(h, p.height);
    stbi_image_free(px);
  }
  EXPECT_NE(InstructionPictureX(), InstructionPictureY());
}

// Which leg shows which axis's ringing, with known, different resonances: the nozzle
// follows the template's own wall path at the wall speed on an X and a Y axis that each
// ring as a damped spring (33 Hz and 51 Hz), and each long wall records what the nozzle
// does across it, the only motion that marks its surface. The ripples' frequency on
// each wall names the axis whose frequency the user reads there, and the X and the Y
// page must show that leg. (The X page used to show the leg along X, where the Y axis
// rings: each frequency was stored for the other axis.)
TEST(ResonanceTemplateTest, EachPageShowsTheLegWhereItsAxisRings) {
  constexpr double kFx = 33, kFy = 51, kDamping = 0.05, kSpeed = 40, kDt = 1e-5;
  // One layer's wall, as printed.
  std::vector<std::pair<double, double>> path;
  bool in_layer = false;
  for (const std::string& l : Lines(ResonanceTemplate())) {
    if (l.starts_with("M532 L100 ")) in_layer = true;
    if (!in_layer) continue;
    if (l.starts_with(";LAYER:101")) break;
    double x = 0, y = 0;
    if (std::sscanf(l.c_str(), "G0 X%lf Y%lf", &x, &y) == 2 || std::sscanf(l.c_str(), "G1 X%lf Y%lf", &x, &y) == 2) {
      path.emplace_back(x, y);
    }
  }
  ASSERT_GE(path.size(), 5u);
  ASSERT_EQ(path.front(), path.back()) << "the wall is closed";

  struct Axis {
    double omega;
    double error = 0, rate = 0;  // nozzle less commanded position, and its rate
    // Moves the axis on by `dt` while the commanded position moves at constant speed.
    void Step(double dt) {
      rate += (-omega * omega * error - 2 * kDamping * omega * rate) * dt;
      error += rate * dt;
    }
  };
  Axis ax{2 * std::numbers::pi * kFx}, ay{2 * std::numbers::pi * kFy};
  // The ripple frequency found on the long walls of each leg, from the second lap on (the
  // first starts from rest).
  std::map<Leg, std::vector<double>> found;
  double vx = 0, vy = 0;
  for (int lap = 0; lap < 2; ++lap) {
    for (std::size_t i = 1; i < path.size(); ++i) {
      const double dx = path[i].first - path[i - 1].first, dy = path[i].second - path[i - 1].second;
      const double length = std::hypot(dx, dy);
      // The commanded speed turns at once at the corner; the nozzle lags by the jump.
      const double nvx = kSpeed * dx / length, nvy = kSpeed * dy / length;
      ax.rate -= nvx - vx;
      ay.rate -= nvy - vy;
      vx = nvx;
      vy = nvy;
      const bool along_x = std::abs(dx) > std::abs(dy);
      const Axis& across = along_x ? ay : ax;
      std::vector<double> crossings;
      double before = across.error;
      const double duration = length / kSpeed;
      for (double t = 0; t < duration; t += kDt) {
        ax.Step(kDt);
        ay.Step(kDt);
        if (t < 0.3 && (before < 0) != (across.error < 0)) crossings.push_back(t);
        before = across.error;
      }
      if (lap == 1 && length > 50) {
        ASSERT_GE(crossings.size(), 4u) << "no ripples on the wall from " << i - 1;
        found[along_x ? Leg::kAlongX : Leg::kAlongY].push_back(
            (crossings.size() - 1) / 2.0 / (crossings.back() - crossings.front()));
      }
    }
  }
  ASSERT_EQ(found.size(), 2u);
  std::map<char, Leg> rings_on;
  for (const auto& [leg, frequencies] : found) {
    ASSERT_EQ(frequencies.size(), 2u) << "two long walls a leg";
    for (const double f : frequencies) {
      ASSERT_TRUE(std::abs(f - kFx) < 1 || std::abs(f - kFy) < 1) << f;
      rings_on[std::abs(f - kFx) < 1 ? 'X' : 'Y'] = leg;
    }
  }
  ASSERT_EQ(rings_on.size(), 2u) << "each axis rings on one leg";
  EXPECT_EQ(rings_on.at('X'), Leg::kAlongY);
  for (const char axis : {'X', 'Y'}) {
    SCOPED_TRACE(std::string(1, axis));
    EXPECT_EQ(MeasuredLeg(axis), rings_on.at(axis));
    EXPECT_TRUE((axis == 'X' ? InstructionPictureX() : InstructionPictureY()) == InstructionPicture(rings_on.at(axis)))
        << "the page's picture shows the other leg";
  }
}

// ---- preparation ---------------------------------------------------------------------------

TEST(ResonanceTemplateTest, BuiltInJobGetsAShaperLinePerLayer) {
  const std::string& job = ResonanceTemplate();
  const auto prepared = prepareResonanceTemplate(job, 2);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  ASSERT_EQ(prepared->heights.size(), 250u);
  EXPECT_DOUBLE_EQ(prepared->heights.front(), 0.2);
  EXPECT_DOUBLE_EQ(prepared->heights.back(), 50);
  EXPECT_LE(prepared->job.size(), job.size() + 128 * 250);  // fits the one reserved buffer

  const auto lines = Lines(prepared->job);
  for (const auto& [marker, freq] : std::vector<std::pair<std::string, std::string>>{
           {"M532 L0 Z0.2 R0.2\r\n", "20.00"}, {"M532 L1 Z0.4 R0.2\r\n", "20.20"}, {"M532 L249 Z50 R0.2\r\n", "70.00"}}) {
    const std::size_t at = IndexOf(lines, marker);
    ASSERT_LT(at + 2, lines.size()) << marker;
    EXPECT_EQ(lines[at + 1], "SET_INPUT_SHAPER SHAPER_TYPE_X=mzv SHAPER_TYPE_Y=mzv SHAPER_FREQ_X=" + freq +
                                 " SHAPER_FREQ_Y=" + freq + "\r\n");
    EXPECT_EQ(lines[at + 2], "M106 S255\r\n");
  }
  // The wall runs on the fast type, every type change turns the fan on.
  int changes = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_NE(lines[i], "M1105 S0\r\n");
    if (lines[i].starts_with("M1105 ")) {
      ++changes;
      EXPECT_EQ(lines[i + 1], "M106 S255\r\n");
    }
  }
  EXPECT_EQ(changes, 7);
  EXPECT_NE(IndexOf(lines, "M1105 S15\r\n"), lines.size());
}

TEST(ResonanceTemplateTest, PreparationOfSmallJobs) {
  struct Case {
    std::string job;
    std::uint8_t kind;
    std::string want;  // the prepared job, or the error text
    std::vector<double> heights;
  };
  const std::string shaper0 = "SET_INPUT_SHAPER SHAPER_TYPE_X=zv SHAPER_TYPE_Y=zv SHAPER_FREQ_X=20.00 SHAPER_FREQ_Y=20.00";
  const std::string shaper1 = "SET_INPUT_SHAPER SHAPER_TYPE_X=zv SHAPER_TYPE_Y=zv SHAPER_FREQ_X=70.00 SHAPER_FREQ_Y=70.00";
  for (const Case& c : std::vector<Case>{
           // Line ends kept per line; a last line without one gets a line feed.
           {";LAYER_COUNT: 2 \nM532 L0 Z1.5\r\nM1105 S27\nM532 L1 Z3", 1,
            ";LAYER_COUNT: 2 \nM532 L0 Z1.5\r\n" + shaper0 + "\r\nM106 S255\r\nM1105 S15\nM106 S255\nM532 L1 Z3\n" +
                shaper1 + "\nM106 S255\n",
            {1.5, 3}},
           // The first count line counts; markers without a readable L or Z pass as they are.
           {";LAYER_COUNT:2\n;LAYER_COUNT:9\nM532 Z1\nM532 L0 Zx\nM532 L0 Z1\nM532 L1 Z2\nM1105 S28\nM1105\n", 1,
            ";LAYER_COUNT:2\n;LAYER_COUNT:9\nM532 Z1\nM532 L0 Zx\nM532 L0 Z1\n" + shaper0 + "\nM106 S255\nM532 L1 Z2\n" +
                shaper1 + "\nM106 S255\nM1105 S15\nM106 S255\nM1105\nM106 S255\n",
            {1, 2}},
           {"M532 L0 Z1\n", 2, "the template does not contain the layer count", {}},
           {";LAYER_COUNT:1\nM532 L0 Z1\n", 2, "the template does not contain the layer count", {}},
           {";LAYER_COUNT\n", 2, "the template does not contain the layer count", {}},  // 12 characters: no count line
           {";LAYER_COUNT: \r\n", 2, "parse the layer count: ", {}},
           {";LAYER_COUNT:x2\n", 2, "parse the layer count: ", {}},
           {";LAYER_COUNT:2\nM532 L2 Z1\n", 2, "layer 2 is out of range", {}},
           {";LAYER_COUNT:2\nM532 L-1 Z1\n", 2, "layer -1 is out of range", {}},
           {";LAYER_COUNT:2\nM532 L0 Z1\nM532 L0 Z2\n", 2, "layer 0 repeats in the template", {}},
           {";LAYER_COUNT:3\nM532 L0 Z1\nM532 L2 Z2\n", 2, "layer 1 is missing in the template", {}},
       }) {
    const auto prepared = prepareResonanceTemplate(c.job, c.kind);
    if (c.heights.empty()) {
      ASSERT_FALSE(prepared) << c.job;
      EXPECT_TRUE(prepared.error().Message().starts_with(c.want)) << prepared.error().Message();
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_EQ(prepared->job, c.want);
    EXPECT_EQ(prepared->heights, c.heights);
  }
}

// ---- heights and frequencies ----------------------------------------------------------------

TEST(ResonanceHeightTest, ShaperNamesAndKinds) {
  for (const auto& [kind, name] : std::vector<std::pair<int, std::string>>{
           {0, "mzv"}, {1, "zv"}, {2, "mzv"}, {3, "zvd"}, {4, "ei"}, {5, "2hump_ei"}, {6, "3hump_ei"}, {7, "mzv"}}) {
    EXPECT_EQ(ShaperName(static_cast<std::uint8_t>(kind)), name);
  }
  for (std::uint32_t type = 0; type < 20; ++type) {
    const bool zv = type == 4 || type == 5 || type == 11 || type == 12 || type == 13 || type == 16;
    EXPECT_EQ(ShaperKindForPrinterType(type), zv ? 1 : 2) << type;
  }
}

TEST(ResonanceHeightTest, HeightsToFrequencies) {
  std::vector<double> heights;
  for (int i = 1; i <= 250; ++i) heights.push_back(std::round(i * 2.0) / 10);  // as the markers read
  EXPECT_DOUBLE_EQ(LayerFrequency(0, 250), 20);
  EXPECT_DOUBLE_EQ(LayerFrequency(249, 250), 70);
  EXPECT_DOUBLE_EQ(LayerFrequency(1, 250), 20 + 50.0 / 249);
  EXPECT_DOUBLE_EQ(LayerFrequency(0, 1), 20);

  struct Case {
    double height;
    std::size_t layer;
    double stored;  // the frequency rounded to one decimal
  };
  for (const Case& c : std::vector<Case>{{10.1, 49, 29.8},  // equal distance to 10.0 and 10.2: the lower layer
                                         {10.15, 50, 30.0},
                                         {20.0, 99, 39.9},
                                         {30.0, 149, 49.9},
                                         {0.2, 0, 20.0},
                                         {50.0, 249, 70.0}}) {
    const std::size_t layer = NearestLayer(c.height, heights);
    EXPECT_EQ(layer, c.layer) << c.height;
    EXPECT_DOUBLE_EQ(std::round(10 * LayerFrequency(layer, 250)) / 10, c.stored) << c.height;
  }

  for (const auto& [freq, height] : std::vector<std::pair<double, double>>{
           {0, 25.2}, {75, 25.2}, {19.9, 25.2}, {45, 25.2}, {20, 0.2}, {70, 50.0}, {std::nan(""), 25.2}}) {
    EXPECT_DOUBLE_EQ(resonanceDefaultHeight(freq, heights), height) << freq;
  }
}

TEST(ResonanceHeightTest, ParsesTypedHeights) {
  for (const auto& [id, want] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"input_field:resonance_height_x:12.5", 12.5},
           {"input_field:resonance_height_x: 7 ", 7},
           {"input_field:resonance_height_x:+3", 3},
           {"input_field:resonance_height_x:12:5", std::nullopt},
           {"input_field:resonance_height_x:abc", std::nullopt},
           {"input_field:resonance_height_x:nan", std::nullopt},
           {"input_field:resonance_height_x:inf", std::nullopt},
           {"input_field:resonance_height_x:", std::nullopt},
           {"input_field:resonance_height_y:12", std::nullopt},
           {"input_field:resonance_height_x", std::nullopt},
           {"input_field:", std::nullopt},
           {"continue", std::nullopt}}) {
    EXPECT_EQ(parseResonanceHeightInteraction(id, "resonance_height_x"), want) << id;
  }
  EXPECT_EQ(parseResonanceInt(" 42\t"), 42);
  EXPECT_EQ(parseResonanceInt("4.2"), std::nullopt);
  EXPECT_EQ(parseResonanceInt(""), std::nullopt);
  EXPECT_EQ(parseResonanceFloat("-0.5"), -0.5);
}

// The sweep prints at the user's outer-wall speed, as a slicer's job does (the procedure
// forces the fast speed mode for it): the wall, printed with the fast wall type, at that
// speed scaled by the job's 40 mm/s against the type's 150 mm/s; the skirt and the
// bottom skin of the first layers at it unscaled; the first layer at the half that every
// first layer gets. Naming base profile 0, which no speed profile has a speed for,
// printed every layer at the job's 40 mm/s whatever the user's speed.
class ResonanceTemplateSpeedTest : public calibration::testing::TemplateSpeedsTest {};

TEST_F(ResonanceTemplateSpeedTest, TheSweepPrintsAtTheUsersWallSpeed) {
  const double user = gcode_handling::mrdq::testing::TestSpeeds().Perimeter * 60.0;
  const double wall = user * 40 / 150;
  const auto prepared = prepareResonanceTemplate(ResonanceTemplate(), 2);
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const auto feedrates = PrintingFeedrates(prepared->job);
  ASSERT_EQ(feedrates.size(), static_cast<std::size_t>(kTemplateLayers));
  for (const auto& [layer, rates] : feedrates) {
    ASSERT_FALSE(rates.empty()) << "layer " << layer;
    const double scale = layer == 0 ? 0.5 : 1;
    for (const double f : rates) {
      if (layer >= 3) {
        ASSERT_DOUBLE_EQ(f, wall) << "layer " << layer << ": only the wall";
      } else {
        ASSERT_TRUE(f == wall * scale || f == user * scale) << "layer " << layer << ": " << f;
      }
    }
    if (layer < 3) {
      EXPECT_NE(std::find(rates.begin(), rates.end(), wall * scale), rates.end()) << "layer " << layer;
      EXPECT_NE(std::find(rates.begin(), rates.end(), user * scale), rates.end()) << "layer " << layer;
    }
  }
}

}  // namespace
}  // namespace varnod::modules::services::calibration::resonance
