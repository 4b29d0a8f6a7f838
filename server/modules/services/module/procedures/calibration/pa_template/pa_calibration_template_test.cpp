// The pressure-advance test print: its number texts, its corner grid on beds of every
// shape, and the whole job against a stored job (a fixed job id; the preview compared by
// its decoded pixels, since the PNG byte stream is the encoder's own).
#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/modules/metadata_analyzer/module/header_tags.h"
#include "server/modules/metadata_analyzer/module/previews.h"
#include "server/modules/services/module/procedures/calibration/common/testing/template_speeds.h"
#include "stb_image.h"

namespace varnod::modules::services::calibration::pa_template {
namespace {

constexpr char kJobID[] = "0f2c9a4e-7b1d-4c3e-9a5f-2d8e6b1c4a70";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether `text` is `prefix` followed by 1 to `most` characters of `allowed`.
bool Made(const std::string& text, const std::string& prefix, const std::string& allowed, std::size_t most) {
  if (!text.starts_with(prefix) || text.size() == prefix.size() || text.size() - prefix.size() > most) return false;
  return text.find_first_not_of(allowed, prefix.size()) == std::string::npos;
}

// A version-4 UUID in its canonical lower-case form.
bool IsUuid4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4' || std::string("89ab").find(s[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(s[i]) == std::string::npos) return false;
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The job split into its text without the preview's hex lines and the preview's pixels.
struct Job {
  std::vector<std::string> text;
  std::vector<std::string> hex;
  std::string png;
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};

Job Split(const std::string& job) {
  Job j;
  bool in_image = false;
  for (const std::string& l : Lines(job)) {
    if (l.starts_with(";LINES_COUNT_IMAGE=")) {
      in_image = true;
      j.text.push_back(l.substr(0, 19) + "<n>");
      continue;
    }
    if (in_image && l == ";MERIDAN_X") in_image = false;
    if (in_image) {
      j.hex.push_back(l);
      continue;
    }
    j.text.push_back(l);
  }
  std::string hex;
  for (const std::string& l : j.hex) hex += l.substr(1);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    j.png.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  int channels = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(j.png.data()),
                                              static_cast<int>(j.png.size()), &j.width, &j.height, &channels, 1);
  if (data != nullptr) {
    j.pixels.assign(data, data + static_cast<std::size_t>(j.width) * j.height);
    stbi_image_free(data);
  }
  return j;
}

TEST(PaTemplateFormatTest, NumberTexts) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{5000, 0, "5000"},
                                         {0.5, 1, "0.5"},
                                         {12.300, 3, "12.3"},
                                         {0.0001, 3, "0"},
                                         {-0.0001, 3, "-0"},
                                         {100, 2, "100"},
                                         {45, 3, "45"},
                                         {-2.5, 0, "-2"},
                                         {1.23456789, 5, "1.23457"}}) {
    EXPECT_EQ(formatFloat(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
  }
  for (const auto& [value, text] : std::vector<std::pair<double, const char*>>{
           {0.005, "0.005"}, {0.010, "0.01"}, {0.035, "0.035"}, {0.1, "0.1"}, {0.00005, "0.0001"},
           {-0.00005, "-0.0001"}, {0.045000000001, "0.045"}}) {
    EXPECT_EQ(formatPressureAdvance(value), text) << value;
  }
}

TEST(PaTemplateLayoutTest, GridOnBeds) {
  struct Case {
    double x, y;
    PaTemplateLayout want;
  };
  for (const Case& c : std::vector<Case>{
           {200, 200, {5, 4, 106, 95, 47, 12}},
           {118, 107, {5, 4, 106, 95, 8, 8}},     // the smallest bed for the usual grid, y0 moved down
           {100, 500, {4, 5, 84.5, 120, 8, 12}},  // narrow and deep
           {300, 60, {10, 2, 213.5, 45, 43.25, 8}},  // wide and shallow
           {50, 50, {1, 20, 20, 495, 15, 8}},     // nothing fits: one column, larger than the bed
           {60, 300, {2, 10, 41.5, 245, 9.25, 12}},
       }) {
    const PaTemplateLayout got = paTemplateCornersLayout(c.x, c.y);
    EXPECT_EQ(got.columns, c.want.columns) << c.x << " x " << c.y;
    EXPECT_EQ(got.rows, c.want.rows) << c.x << " x " << c.y;
    EXPECT_DOUBLE_EQ(got.width, c.want.width) << c.x << " x " << c.y;
    EXPECT_DOUBLE_EQ(got.height, c.want.height) << c.x << " x " << c.y;
    EXPECT_DOUBLE_EQ(got.x0, c.want.x0) << c.x << " x " << c.y;
    EXPECT_DOUBLE_EQ(got.y0, c.want.y0) << c.x << " x " << c.y;
  }
}

TEST(PaTemplatePathsTest, NumbersAndShells) {
  const auto layers = buildPaTemplatePaths(0.44, 200, 200);
  ASSERT_EQ(layers.size(), 5u);
  ASSERT_EQ(layers[0].size(), 21u);  // the raft, then one group per corner
  // Corner 13: "1" (one stroke) and "3" (two strokes, the second without a retraction),
  // then three shells, all with the corner's number.
  const paTemplateGroup& c13 = layers[0][13];
  ASSERT_EQ(c13.size(), 6u);
  std::vector<bool> retracts;
  for (const paTemplatePath& p : c13) {
    retracts.push_back(p.Retract);
    EXPECT_EQ(p.Corner, 13);
    EXPECT_EQ(p.LineType, 26);
  }
  EXPECT_EQ(retracts, (std::vector<bool>{true, true, false, true, true, true}));
  // Corner 1's vertex at its origin (47, 12), its inner shell 2 × 1.2 × lw inside.
  const paTemplatePath& outer = layers[1][0][0];
  EXPECT_EQ(outer.LineType, 0);
  EXPECT_DOUBLE_EQ(outer.Points[1].X, 47);
  EXPECT_DOUBLE_EQ(outer.Points[1].Y, 12);
  EXPECT_DOUBLE_EQ(layers[1][0][2].Points[1].X, 47 + 2 * 1.2 * 0.44);
  // Corner 6 opens the second row.
  EXPECT_DOUBLE_EQ(layers[2][5][0].Points[1].X, 47);
  EXPECT_DOUBLE_EQ(layers[2][5][0].Points[1].Y, 37);
  // The raft: the first perimeter retracts, the fill lines lie inside the rectangle.
  const paTemplateGroup& raft = layers[0][0];
  EXPECT_TRUE(raft[0].Retract);
  for (std::size_t i = 2; i < raft.size(); ++i) {
    for (const paTemplatePoint& p : raft[i].Points) {
      EXPECT_GE(p.X, 45 - 1e-9);
      EXPECT_LE(p.X, 155 + 1e-9);
      EXPECT_GE(p.Y, 10 - 1e-9);
      EXPECT_LE(p.Y, 109 + 1e-9);
    }
  }
}

// The job of a 0.4 mm nozzle on a 200 × 200 mm bed, line by line against the stored one.
TEST(PaTemplateJobTest, GoldenJob) {
  const std::string job = buildPaCalibrationTemplate(0.44, 3, 200, 200, kJobID);
  const std::string golden_path = std::string(PA_TEMPLATE_TESTDATA_DIR) + "/pa_template_200x200.mrdq";
  const Job got = Split(job);
  const Job want = Split(ReadFile(golden_path));
  ASSERT_FALSE(want.text.empty()) << golden_path;
  if (got.text != want.text) {
    const std::string actual = ::testing::TempDir() + "pa_template_200x200.mrdq";
    std::ofstream(actual, std::ios::binary) << job;
    for (std::size_t i = 0; i < std::min(got.text.size(), want.text.size()); ++i) {
      ASSERT_EQ(got.text[i], want.text[i]) << "line " << i << "; the job made is in " << actual;
    }
    ASSERT_EQ(got.text.size(), want.text.size()) << "the job made is in " << actual;
  }
  ASSERT_EQ(got.width, kPreviewSize);
  ASSERT_EQ(got.height, kPreviewSize);
  EXPECT_TRUE(got.pixels == want.pixels) << "the preview's pixels differ from the stored job's";
  EXPECT_TRUE(got.pixels == renderPaTemplatePreviewPixels(buildPaTemplatePaths(0.44, 200, 200)));

  // What the player and the analyzer rely on, read from the job itself.
  const std::vector<std::string> lines = Lines(job);
  EXPECT_EQ(lines.front(), ";FirstLayerShadow X45 Y10 X155 Y10 X155 Y109 X45 Y109");
  EXPECT_EQ(lines[2], std::string(";TID: ") + kJobID);
  EXPECT_TRUE(job.ends_with("\nM2\n"));
  const auto count_line = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.starts_with(";LINES_COUNT_IMAGE="); });
  ASSERT_NE(count_line, lines.end());
  EXPECT_EQ(*count_line, ";LINES_COUNT_IMAGE=" + std::to_string(got.hex.size()));
  for (std::size_t i = 0; i + 1 < got.hex.size(); ++i) EXPECT_EQ(got.hex[i].size(), 97u) << "hex line " << i;
  EXPECT_TRUE(Made(got.hex.back(), ";", "0123456789ABCDEF", 96)) << got.hex.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ";LAYER_COUNT:5"), 1);

  // Per layer: its start, the advance of each corner once in corner order, and one
  // closing retraction; the raft is laid before any advance is set.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(";LAYER:")) starts.push_back(i);
  }
  ASSERT_EQ(starts.size(), 5u);
  starts.push_back(lines.size());
  for (std::size_t layer = 0; layer < 5; ++layer) {
    const std::size_t at = starts[layer];
    EXPECT_EQ(lines[at - 1], "");
    EXPECT_EQ(lines[at + 1], layer == 0 ? "M532 L0 Z0.2 R0.2" : "M532 L" + std::to_string(layer) + " Z" +
                                                                     formatFloat(0.2 * (layer + 1), 2) + " R0.2");
    std::vector<std::string> advances;
    std::size_t first_advance = 0;
    for (std::size_t i = at; i < starts[layer + 1]; ++i) {
      if (!lines[i].starts_with("SET_PRESSURE_ADVANCE ADVANCE=")) continue;
      if (advances.empty()) first_advance = i;
      advances.push_back(lines[i].substr(29));
    }
    ASSERT_EQ(advances.size(), 20u) << "layer " << layer;
    for (int n = 1; n <= 20; ++n) EXPECT_EQ(advances[n - 1], formatPressureAdvance(n * 0.005));
    EXPECT_EQ(advances[1], "0.01");
    EXPECT_EQ(advances[19], "0.1");
    const std::size_t last = starts[layer + 1] - 2;  // before the next empty line, or before "M2"
    EXPECT_TRUE(Made(lines[last], "G10 F1200 E", "-0123456789.", 20)) << "layer " << layer << " ends with " << lines[last];
    if (layer == 0) {
      const auto raft = std::find(lines.begin() + static_cast<long>(at), lines.end(), "M1105 S14");
      ASSERT_NE(raft, lines.end());
      EXPECT_LT(static_cast<std::size_t>(raft - lines.begin()), first_advance);
      // Layer 0 starts lifted: its first travel comes down to the layer.
      EXPECT_EQ(lines[static_cast<std::size_t>(raft - lines.begin()) + 2], "G11 F600 Z0.2");
    }
  }
}

// The analyzer that describes jobs to the touchscreen reads the job's header as the
// header of the slicer's own jobs: times, filament, nozzle, outline, statistics, line
// types and the preview.
TEST(PaTemplateJobTest, ReadByTheAnalyzer) {
  const std::string job = buildPaCalibrationTemplate(0.44, 3, 200, 200, kJobID);
  const std::vector<std::string> lines = Lines(job);
  metadata_analyzer::GCodeMetadata md;
  std::size_t at = 0;
  for (; at < lines.size() && !lines[at].starts_with("G0 ") && !lines[at].starts_with("G1 "); ++at) {
    metadata_analyzer::parseMeridanMetadataLine(lines[at], md);
  }
  ASSERT_TRUE(md.Meridan);
  const metadata_analyzer::MeridanMetadata& m = *md.Meridan;
  EXPECT_EQ(m.ServiceLinesCount, 7);
  EXPECT_GT(m.TaskTimeStandard, 0);
  EXPECT_EQ(m.TaskTimeQuality, std::llround(m.TaskTimeStandard / 0.78));
  EXPECT_GT(m.FilamentLength1, 0);
  EXPECT_EQ(m.Nozzle1Type.value, 3);
  EXPECT_EQ(m.ActiveNozzles.value, 3);  // tool 0 only
  EXPECT_TRUE(m.IsMeridanX2);
  EXPECT_DOUBLE_EQ(m.LayerHeight, 0.2);
  ASSERT_TRUE(m.FirstLayerShadow);
  ASSERT_EQ(m.FirstLayerShadow->size(), 4u);
  EXPECT_DOUBLE_EQ((*m.FirstLayerShadow)[2].X, 155);
  EXPECT_DOUBLE_EQ((*m.FirstLayerShadow)[2].Y, 109);
  ASSERT_TRUE(m.ToolStatistics);
  ASSERT_EQ(m.ToolStatistics->size(), 1u);
  EXPECT_GT((*m.ToolStatistics)[0].Retractions, 20);
  EXPECT_EQ((*m.ToolStatistics)[0].Retractions, (*m.ToolStatistics)[0].ZHops);
  ASSERT_TRUE(m.LineSpeedMap);
  EXPECT_EQ(m.LineSpeedMap->size(), 4u);

  std::size_t next = 0;
  const auto preview = metadata_analyzer::ReadMeridanPreview(
      [&]() -> common::Result<std::string> { return next < lines.size() ? lines[next++] : std::string("M2"); },
      [](const std::string&) {});
  ASSERT_TRUE(preview) << preview.error().Message();
  ASSERT_TRUE(*preview);
  EXPECT_EQ((*preview)->Info.Format, "png");
  EXPECT_EQ((*preview)->Info.Width, kPreviewSize);
  EXPECT_EQ((*preview)->Info.Height, kPreviewSize);
}

TEST(PaTemplateJobTest, EachJobGetsANewID) {
  const std::string a = Lines(buildPaCalibrationTemplate(0.55, 2, 200, 200))[2];
  const std::string b = Lines(buildPaCalibrationTemplate(0.55, 2, 200, 200))[2];
  ASSERT_TRUE(a.starts_with(";TID: ") && b.starts_with(";TID: "));
  EXPECT_TRUE(IsUuid4(a.substr(6))) << a;
  EXPECT_TRUE(IsUuid4(b.substr(6))) << b;
  EXPECT_NE(a, b);
}

// The corners, their numbers and the raft print at the user's outer-wall speed (the
// job's 40 mm/s against the types' 40 mm/s), the first layer at the half that every
// first layer gets: the pressure advance found is the one of the speed the user prints
// outer walls at. Naming base profile 0, which no speed profile has a speed for, printed
// every corner at 40 mm/s whatever the user's speed.
class PaTemplateSpeedTest : public calibration::testing::TemplateSpeedsTest {};

TEST_F(PaTemplateSpeedTest, TheCornersPrintAtTheUsersOuterWallSpeed) {
  const double wall = gcode_handling::mrdq::testing::TestSpeeds().Perimeter * 60.0;
  const auto feedrates = PrintingFeedrates(buildPaCalibrationTemplate(0.44, 3, 200, 200));
  ASSERT_EQ(feedrates.size(), 5u);
  for (const auto& [layer, rates] : feedrates) {
    ASSERT_FALSE(rates.empty()) << "layer " << layer;
    for (const double f : rates) ASSERT_DOUBLE_EQ(f, layer == 0 ? wall / 2 : wall) << "layer " << layer;
  }
}

}  // namespace
}  // namespace varnod::modules::services::calibration::pa_template
