#include "server/modules/calibration_templates_generator/module/slicing_templates/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "server/modules/calibration_templates_generator/module/slicing_templates/testing_moves.h"
#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"
#include "server/modules/metadata_analyzer/module/testing/file_modules.h"
#include "server/modules/services/module/procedures/calibration/common/testing/template_speeds.h"

namespace varnod::modules::calibration_templates_generator::slicing_templates {
namespace {

using testing::Move;
using testing::Paths;

constexpr double kW = 0.55, kH = 0.2, kF = 2400;

std::size_t IndexOf(const Lines& lines, const std::string& line, std::size_t from = 0) {
  return static_cast<std::size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line) -
                                  lines.begin());
}

std::size_t CountPrefix(const Lines& lines, std::size_t from, std::size_t to, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                                lines.begin() + static_cast<std::ptrdiff_t>(to),
                                                [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The squares of one layer: a rounded square of side s and radius r starts at
// (cx - s/2, cy + s/2 - r); a square-cornered one is five moves.
struct Square {
  double side, radius;  // radius < 0: square corners
};
Square Measure(const std::vector<Move>& path, double cx, double cy) {
  const double half = cx - path.front().x;
  if (path.size() == 5) return {2 * half, -1};
  return {2 * half, cy + half - path.front().y};
}

TEST(TwoNozzleTemplate, HeaderAndTheOptionalBedMesh) {
  const Lines plain = GenerateTwoNozzleCalibrationTemplate(kW, kH, kF);
  ASSERT_GT(plain.size(), 64u);
  EXPECT_EQ(plain[0], ";LINES_COUNT_SERVICE=7");
  EXPECT_EQ(plain[21], ";M1121 T1 S0 P0");
  EXPECT_EQ(plain[22], "M1109 S0 P1 V60 A2000 J5 I1");
  EXPECT_EQ(plain[22 + 2], "M1109 S2 P2 V60 A2000 J10 I1");
  EXPECT_EQ(plain[22 + 17], "M1109 S17 P6 V80 A2000 J12 I1");
  EXPECT_EQ(plain[50], "M1109 S28 P1 V40 A2000 J5 I1");
  EXPECT_EQ(plain[51], "G90");
  EXPECT_EQ(plain[61], "M82");
  EXPECT_EQ(plain[63], "M106 S255");
  EXPECT_EQ(plain[64], "G0 Z0.200000");
  EXPECT_EQ(GenerateTwoNozzleCalibrationTemplate(kW, kH, kF, false), plain);

  const Lines mesh = GenerateTwoNozzleCalibrationTemplate(kW, kH, kF, true);
  ASSERT_EQ(mesh.size(), plain.size() + 2);
  EXPECT_EQ(mesh[61], "M82");
  EXPECT_EQ(mesh[62], "EXCLUDE_OBJECT_DEFINE NAME=dravik_nozzle_alignment POLYGON=[[55,10],[145,10],[145,40],[55,40]]");
  EXPECT_EQ(mesh[63],
            "BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0.5 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
            "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=10 SAMPLES_RESULT=average");
  EXPECT_TRUE(std::equal(mesh.begin() + 64, mesh.end(), plain.begin() + 62));
}

TEST(TwoNozzleTemplate, TenLayersPerNozzleOfConcentricSquares) {
  const Lines lines = GenerateTwoNozzleCalibrationTemplate(kW, kH, kF);
  const std::size_t change = IndexOf(lines, "T11");
  ASSERT_LT(change, lines.size());
  EXPECT_EQ(lines[change + 1], "G0 X70 Y25 F6000");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(change) - 5,
                                     lines.begin() + static_cast<std::ptrdiff_t>(change)),
            (std::vector<std::string>{"G92 E0", "G0 Y125 F6000", "G0 E-5 F150", "G0 Z30 F500", "M400"}));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"G92 E0", "G0 Y125 F6000", "G0 E-5 F150", "M400"}));

  // Z lines: 0.2 ... 2.0, the second nozzle's slower.
  EXPECT_EQ(CountPrefix(lines, 64, change, "G0 Z") - CountPrefix(lines, 64, change, "G0 Z30"), 10u + 9);
  EXPECT_LT(IndexOf(lines, "G0 Z2.000000"), change);
  EXPECT_EQ(CountPrefix(lines, change, lines.size(), "G0 Z") - 9, 10u);
  EXPECT_LT(IndexOf(lines, "G0 Z2.000000 F480"), lines.size());
  // Only the first nozzle selects line types: 23 loops on the base, 8 on each other layer.
  EXPECT_EQ(CountPrefix(lines, 0, change, "M1105"), 23u + 9 * 8);
  EXPECT_EQ(CountPrefix(lines, change, lines.size(), "M1105"), 0u);
  // The pauses beside the print on the layers above the base.
  EXPECT_EQ(CountPrefix(lines, 0, change, "G0 X126 Y25 Z"), 9u);
  EXPECT_EQ(CountPrefix(lines, change, lines.size(), "G0 X66 Y25 Z"), 9u);
  EXPECT_EQ(lines[IndexOf(lines, "G0 X126 Y25 Z0.400000 F6000") + 2], "G0 Z0.600000 F6000");

  for (const auto& [from, to, cx] : {std::tuple{std::size_t{64}, change, 130.0}, {change, lines.size(), 70.0}}) {
    const auto paths = Paths(lines, from, to);
    ASSERT_EQ(paths.size(), 23u + 9 * 8 + 1) << "and the closing retraction's G92";
    // The base: sides 24.225 down to 0.025 in steps of 1.1, radii from 8.975 in steps of
    // 0.55, square-cornered from the 18th square on.
    for (std::size_t j = 0; j < 23; ++j) {
      const Square sq = Measure(paths[j], cx, 25);
      EXPECT_NEAR(sq.side, 24.225 - 1.1 * j, 1e-6) << j;
      if (j < 17) {
        EXPECT_NEAR(sq.radius, 8.975 - 0.55 * j, 1e-6) << j;
        EXPECT_EQ(paths[j].size(), 1u + 4 * 31 + 1) << j;
      } else {
        EXPECT_LT(sq.radius, 0) << j;
      }
    }
    // An upper layer: sides 7.725 to 0.025, radii 0.725 and 0.175, then square.
    for (std::size_t j = 0; j < 8; ++j) {
      const Square sq = Measure(paths[23 + j], cx, 25);
      EXPECT_NEAR(sq.side, 7.725 - 1.1 * j, 1e-6) << j;
      if (j < 2) {
        EXPECT_NEAR(sq.radius, 0.725 - 0.55 * j, 1e-6) << j;
        EXPECT_EQ(paths[23 + j].size(), 1u + 4 * 31 + 1) << j;
      } else {
        EXPECT_LT(sq.radius, 0) << j;
      }
    }
  }
}

// The calibration reads the print back as the analyzer reads any job of the maker's
// slicer: a two-nozzle job whose header says what the slicer would have said.
TEST(TwoNozzleTemplate, TheAnalyzerReadsItsHeaderAsTheMakersSlicerJob) {
  metadata_analyzer::testing::FileModules files;
  std::string text;
  const Lines lines = GenerateTwoNozzleCalibrationTemplate(kW, kH, kF, true);
  for (const std::string& l : lines) text += l + "\n";
  const std::string job = files.Write("calibration/two_nozzles.gcode", text);
  const metadata_analyzer::MetadataAnalyzer analyzer([port = files.FilesPort()] { return port; }, files.env());
  auto m = analyzer.AnalyzeFile(job);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Provider, "Meridan");
  EXPECT_EQ(m->LinesTotal, static_cast<std::int64_t>(lines.size()));
  ASSERT_TRUE(m->Meridan);
  const metadata_analyzer::MeridanMetadata& h = *m->Meridan;
  EXPECT_EQ(h.ServiceLinesCount, 7);
  EXPECT_EQ((std::vector<std::int64_t>{h.TaskTimeQuality, h.TaskTimeStandard, h.TaskTimeFast, h.TaskTimeDraft}),
            (std::vector<std::int64_t>{88, 69, 49, 35}));
  EXPECT_EQ(h.CompatiblePrinters, (std::vector<std::string>{"MERIDAN_S2_K_PRO"}));
  EXPECT_TRUE(h.IsMeridanX2);
  EXPECT_FALSE(h.IsComplete) << "the template ends with the retraction, not with M2";
  EXPECT_EQ(h.ActiveNozzles.value, 3);
  EXPECT_EQ(h.Nozzle1Type.value, 2);
  EXPECT_EQ(h.Nozzle2Type.value, 4);
  EXPECT_EQ(h.LayerHeight, 0.2);
  EXPECT_TRUE(h.UsesSupport);
  EXPECT_TRUE(h.IsSoluble);
  EXPECT_FALSE(h.VaseMode);
  EXPECT_EQ(h.FilamentLength1, 3071.5);
  EXPECT_EQ(h.FilamentLength2, 120);
  EXPECT_EQ(h.PauseLayers, (std::vector<std::int64_t>{42}));
  EXPECT_EQ(h.ImageLinesCount, 83);
  EXPECT_EQ(h.ToolStatistics,
            (std::vector<metadata_analyzer::MeridanToolStatistics>{{0, 1526, 1525, 7}, {1, 0, 0, 0}}));
  EXPECT_EQ(h.PresetPrintTimes,
            (std::vector<metadata_analyzer::MeridanPresetPrintTime>{{0, 0, 651.588}, {0, 1, 572}, {1, 0, 0}}));
  ASSERT_TRUE(h.LineSpeedMap);
  ASSERT_EQ(h.LineSpeedMap->size(), 29u);
  EXPECT_EQ(h.LineSpeedMap->front(), (metadata_analyzer::MeridanLineSpeed{0, 1, 60, 2000, 5}));
  EXPECT_EQ((*h.LineSpeedMap)[25], (metadata_analyzer::MeridanLineSpeed{25, 6, 150, 2000, 12}));
  EXPECT_FALSE(h.FirstLayerShadow);
}

// The squares print at the user's speeds, as a slicer's job does: the outer loop (line
// type 0) at the outer-wall speed and the inner loops (type 2) at the loop speed, each
// scaled by the print's 2400 mm/min against the types' 60 mm/s. They used to name base
// profile 0, which no speed profile has a speed for, and printed at 2400 whatever the
// user's speeds (the print has no layer markers; past the first layer, which every
// print slows down, nothing else changes its speed).
class TwoNozzleTemplateSpeed : public services::calibration::testing::TemplateSpeedsTest {};

TEST_F(TwoNozzleTemplateSpeed, TheSquaresPrintAtTheUsersWallAndLoopSpeeds) {
  Lines lines = GenerateTwoNozzleCalibrationTemplate(kW, kH, kF);
  std::string job;
  for (const std::string& l : lines) job += l + "\n";
  ASSERT_TRUE(store.SaveCurrentLayer(1));
  const auto feedrates = PrintingFeedrates(job);
  ASSERT_EQ(feedrates.size(), 1u);
  const std::vector<double>& rates = feedrates.begin()->second;
  ASSERT_FALSE(rates.empty());
  const auto user = gcode_handling::mrdq::testing::TestSpeeds();
  const double outer = user.Perimeter * 60.0 / (60 * 60) * kF;
  const double inner = user.Loop * 60.0 / (60 * 60) * kF;
  EXPECT_NE(std::find(rates.begin(), rates.end(), outer), rates.end());
  EXPECT_NE(std::find(rates.begin(), rates.end(), inner), rates.end());
  for (const double f : rates) ASSERT_TRUE(f == outer || f == inner) << f;
}

TEST(TowerTemplate, HeaderAndTwoTowersOfFifteenLayers) {
  const Lines lines = StallguardGenerateTwoNozzleCalibrationTemplate(kW, kH, kF, 100, 100, 40, 100);
  EXPECT_EQ(lines[5], ";MERIDAN_LAYER_HEIGHT=0.2");
  EXPECT_EQ(StallguardGenerateTwoNozzleCalibrationTemplate(kW, 0.25, kF, 100, 100, 40, 100)[5],
            ";MERIDAN_LAYER_HEIGHT=0.25");
  EXPECT_EQ(lines[7], ";MERIDAN_SOLUBLE=0");
  EXPECT_EQ(lines[8], "M1109 S0 P1 V40 A22000 J5 I1");
  EXPECT_EQ(lines[8 + 3], "M1109 S3 P1 V20 A2000 J5 I0");
  EXPECT_EQ(lines[36], "M1109 S28 P1 V40 A2000 J5 I1");
  EXPECT_EQ(lines[37], "G90");
  EXPECT_EQ(lines[49], "M106 S255");
  EXPECT_EQ(lines[50], "G0 Z0.200000");

  const std::size_t change = IndexOf(lines, "T11");
  ASSERT_LT(change, lines.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"G92 E0", "G0 E-0.5 F150", "M400"}));

  for (const auto& [from, to, x, y] :
       {std::tuple{std::size_t{50}, change - 3, 100.0, 100.0}, {change + 1, lines.size() - 3, 40.0, 100.0}}) {
    const double ax = x - 4, ay = y + 4;
    // Layer starts.
    std::vector<std::size_t> layers;
    for (std::size_t i = from; i < to; ++i) {
      if (lines[i].starts_with("G0 Z")) layers.push_back(i);
    }
    ASSERT_EQ(layers.size(), 15u);
    EXPECT_EQ(lines[layers[14]], "G0 Z3.000000");
    layers.push_back(to);
    for (std::size_t i = 0; i < 15; ++i) {
      const std::size_t loops = CountPrefix(lines, layers[i], layers[i + 1], "M1105");
      const auto paths = Paths(lines, layers[i], layers[i + 1]);
      if (i < 2) {
        // The pad: 28 squares, sides 29.725 down to 0.025, radius 3 - 0.55v, square
        // from v = 6 on; inner to outer on odd layers.
        ASSERT_EQ(loops, 28u) << i;
        ASSERT_EQ(paths.size(), 28u) << i;
        for (std::size_t j = 0; j < 28; ++j) {
          const std::size_t v = i == 0 ? j : 27 - j;
          const Square sq = Measure(paths[j], ax + 16, ay - 11);
          EXPECT_NEAR(sq.side, 29.725 - 1.1 * v, 1e-6);
          if (v < 6) {
            EXPECT_NEAR(sq.radius, 3 - 0.55 * v, 1e-6);
            if (v == 0) {
              EXPECT_EQ(paths[j].size(), 1u + 4 * 118 + 1);
            }
          } else {
            EXPECT_LT(sq.radius, 0);
          }
        }
        EXPECT_EQ(lines[layers[i] + 1], i == 0 ? "M1105 S0" : "M1105 S2");
        continue;
      }
      // Walls: 22 loops on layer 2, the outer 7 above; the selections follow the Z line
      // and the arcs come after them, every arc of the first wall before the second's.
      const std::size_t expected = i == 2 ? 22 : 7;
      ASSERT_EQ(loops, expected) << i;
      EXPECT_EQ(CountPrefix(lines, layers[i] + 1, layers[i] + 1 + loops, "M1105"), loops) << i;
      ASSERT_EQ(paths.size(), 2 * expected) << i;
      for (std::size_t k = 0; k < paths.size(); ++k) {
        // Each wall is an arc of the loop's circle (radius: the loop's half size) about
        // the wall's centre, the first about the arc centre from -85° up to 20°, the
        // second 28 right of and 17 below it from 230° up to 75°: the parts facing each
        // other across the gap, on the pad. The measurement fits circles of the outer
        // loop's radius, 11.8625, about these centres. Every point of an arc lies on
        // its circle.
        const bool first_wall = k < expected;
        const double cx = first_wall ? ax : ax + 28, cy = first_wall ? ay : ay - 17;
        const std::size_t in_wall = k % expected;
        const std::size_t v = i % 2 == 0 ? in_wall : expected - 1 - in_wall;
        const double r = (24 - 0.275 - 1.1 * static_cast<double>(v)) / 2;
        for (const Move& m : paths[k]) ASSERT_NEAR(std::hypot(m.x - cx, m.y - cy), r, 1e-6) << i << " " << k;
        const Move& start = paths[k].front();
        const Move& end = paths[k].back();
        const auto degrees = [&](const Move& m) { return std::atan2(m.y - cy, m.x - cx) * 180 / std::numbers::pi; };
        const bool up = (v + i) % 2 == 1;
        const double lower = first_wall ? -85 : -130, upper = first_wall ? 20 : 75;
        EXPECT_NEAR(degrees(up ? start : end), lower, 1e-3) << i << " " << k;
        EXPECT_NEAR(degrees(up ? end : start), upper, 1e-3) << i << " " << k;
        // From the lower end up on odd v + i, the other way round on even.
        EXPECT_EQ(start.y < end.y, (v + i) % 2 == 1) << "layer " << i;
      }
    }
    // The tower ends with the second wall of its last layer.
    const Move last = *testing::ReadMove(lines[to - 1]);
    EXPECT_LT(std::hypot(last.x - (x + 24), last.y - (y - 13)), 12);
    EXPECT_EQ(lines[to], "G92 E0");
  }
}

}  // namespace
}  // namespace varnod::modules::calibration_templates_generator::slicing_templates
