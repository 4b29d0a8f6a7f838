#include "server/modules/gcode_player/recovery/recovery_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnod::modules::gcode_player::recovery {
namespace {

class RecoveryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/recovery-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Job(const std::string& text) {
    const std::string path = dir_ + "/job" + std::to_string(++files_) + ".gcode";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

RecoveryState Initial() { return RecoveryState{}; }

TEST_F(RecoveryScan, TargetLineGivesTheStateBeforeIt) {
  struct Case {
    const char* name;
    std::string job;
    std::uint32_t line;
    std::function<void(RecoveryState&)> expect;  // applied to the initial state
  };
  const std::vector<Case> cases = {
      {"line 1 is the initial state", "M104 S200\nG1 X5\n", 1, [](RecoveryState&) {}},
      {"relative moves add up", "G1 X10\nG91\nG1 X5\nG1 X5\nM2\n", 5,
       [](RecoveryState& s) {
         s.X = 20;
         s.AbsoluteXYZ = false;
       }},
      {"G92 sets E whatever the mode", "M83\nG1 E3\nG1 E2\nG92 E0\nG1 E1\nM2\n", 5,
       [](RecoveryState& s) {
         s.E = 0;
         s.AbsoluteE = false;
       }},
      {"M109 R without S sets the current tool", "T2\nM109 R215\nM2\n", 3,
       [](RecoveryState& s) {
         s.CurrentTool = 2;
         s.ToolTemperatures = {{2, 215}};
         s.UsedTools = {2};
       }},
      {"M104 R is no temperature but marks the tool used", "M104 R215\nM2\n", 2,
       [](RecoveryState& s) { s.UsedTools = {0}; }},
      {"M104 T1 sets tool 1, keeps the current tool", "M104 T1 S200\nM2\n", 2,
       [](RecoveryState& s) {
         s.ToolTemperatures = {{1, 200}};
         s.UsedTools = {1};
       }},
      {"tool selections", "T3\nT11\nTX\nT\nT21\nM2\n", 6, [](RecoveryState& s) { s.CurrentTool = 1; }},
      {"bed, chamber, line type, layer marker", "M190 S60\nM141 S40\nM1105 S7\nM532 L3 Z0.6\nM140 S55\nM2\n", 6,
       [](RecoveryState& s) {
         s.BedTemperature = 55;
         s.ChamberTemperature = 40;
         s.LineType = 7;
         s.Layer = 3;
         s.Z = s.LayerZ = 0.6;
       }},
      {"words are matched whole and bad numbers ignored", "G28 X5\nM1106 S255\nM1109 S1\nG1 Xabc Y2\nM104 Snan\nM2\n",
       6,
       [](RecoveryState& s) {
         s.Y = 2;
         s.UsedTools = {0};
       }},
      // An arc ends where its X, Y, Z and E say, absolute or relative as a line does.
      {"arcs", "G1 X10 Y10 E1\nG2 X20 Y20 I5 J5 E2\nG91\nM83\nG3 X-5 Y1 Z0.2 I1 J1 E0.5\nM2\n", 6,
       [](RecoveryState& s) {
         s.X = 15;
         s.Y = 21;
         s.Z = 0.2;
         s.E = 2.5;
         s.AbsoluteXYZ = s.AbsoluteE = false;
       }},
      // The part fan and the speed factor as the motion host and the playback read them.
      {"fan on", "M106 S127.5\nM2\n", 2, [](RecoveryState& s) { s.FanSpeed = 127.5; }},
      {"fan without S is full power", "M106\nM2\n", 2, [](RecoveryState& s) { s.FanSpeed = 255; }},
      {"fan off", "M106 S255\nM107\nM2\n", 3, [](RecoveryState&) {}},
      {"a bad fan speed changes nothing", "M106 S255\nM106 S-1\nM106 Sx\nM2\n", 4,
       [](RecoveryState& s) { s.FanSpeed = 255; }},
      {"speed factor", "M220 S150\nM220 S0\nM220 Sx\nM2\n", 4, [](RecoveryState& s) { s.SpeedFactor = 150; }},
      {"speed factor without S is 100 %", "M220 S150\nM220\nM2\n", 3, [](RecoveryState&) {}},
      {"the target line itself is not applied", "M104 S200\nM104 S250\nM2\n", 2,
       [](RecoveryState& s) {
         s.ToolTemperatures = {{0, 200}};
         s.UsedTools = {0};
       }},
      {"carriage returns and comments", "G1 X1 ; move\r\nG91\r\nG1 X2\r\nM2\r\n", 4,
       [](RecoveryState& s) {
         s.X = 3;
         s.AbsoluteXYZ = false;
       }},
  };
  for (const auto& c : cases) {
    auto got = AnalyzeRecoveryState(Job(c.job), c.line, 0);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    RecoveryState want = Initial();
    c.expect(want);
    want.StartLine = c.line;
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST_F(RecoveryScan, TargetLayerEndsAfterItsFirstMarker) {
  std::string job;
  for (int i = 1; i < 100; ++i) job += i == 50 ? "G1 Z0.8\n" : "G1 X1\n";
  job += "M532 L5 Z1.2\nM104 S260\nM532 L5 Z9\n";
  auto got = AnalyzeRecoveryState(Job(job), 0, 5);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->StartLine, 101u);
  EXPECT_EQ(got->Layer, 5);
  // The layer is printed on the Z the job stood at before it; its marker's Z is its top.
  EXPECT_EQ(got->LayerZ, 0.8);
  EXPECT_EQ(got->Z, 1.2);
  EXPECT_TRUE(got->ToolTemperatures.empty());
}

// What a layer restore puts on the plate: the top of the layer below, in both dialects.
TEST_F(RecoveryScan, TheLayerTargetsBaseIsTheTopOfTheLayerBelow) {
  struct Case {
    const char* name;
    std::string job;
    double base;
  };
  const std::vector<Case> cases = {
      {"plain: the Z before the marker", "G1 Z0.3\nM532 L1\nG1 Z0.6\nM532 L2\nG1 Z0.9\n", 0.6},
      {"slicer: Z less the thickness", "M532 L1 Z0.2 R0.2\nG11 Z0.2\nM532 L2 Z0.4 R0.2\nG11 Z0.4\n", 0.2},
      {"slicer, variable layers", "M532 L1 Z0.3 R0.3\nM532 L2 Z0.45 R0.15\n", 0.3},
      {"slicer without a thickness: the previous marker's Z", "M532 L1 Z0.2\nM532 L2 Z0.4\n", 0.2},
      {"a thickness above Z is not taken", "G1 Z0.1\nM532 L2 Z0.4 R0.5\n", 0.1},
      {"a bad thickness is not taken", "G1 Z0.1\nM532 L2 Z0.4 Rx\n", 0.1},
  };
  for (const auto& c : cases) {
    auto got = AnalyzeRecoveryState(Job(c.job), 0, 2);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_DOUBLE_EQ(got->LayerZ, c.base) << c.name;
  }
}

// A sliced job's first layers, arcs and the part fan among them, scanned to the line after
// the second arc: the head stands at that arc's end, its extrusion counted, the fan on.
TEST_F(RecoveryScan, ASlicedJobWithArcsAndAFan) {
  const std::string job = Job(
      "G28\nG90\nM82\nM106 S0\nG92 E0\nM532 L0\nG1 Z0.3 F600\nG1 X40 Y60 F3000\nG1 X60 Y60 E0.4 F1200\n"
      "G2 X50 Y60 I-10 J0 E0.8\nM532 L1\nG1 Z0.6 F600\nM106 S255 ; part fan on\nG10\nG1 X120 Y100 F6000\nG11\n"
      "G3 X140 Y100 I10 J0 E1.6 F1800\nG1 X140 Y80 E2.0\nM220 S150\nG1 X100 Y80 E2.4\n");
  auto got = AnalyzeRecoveryState(job, 18, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->X, 140);
  EXPECT_EQ(got->Y, 100);
  EXPECT_DOUBLE_EQ(got->Z, 0.6);
  EXPECT_DOUBLE_EQ(got->E, 1.6);
  EXPECT_EQ(got->FanSpeed, 255);
  EXPECT_EQ(got->SpeedFactor, 100) << "the factor comes after the restart line";
  got = AnalyzeRecoveryState(job, 20, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SpeedFactor, 150);
}

// A slicer job's travel hop: lifted from "G10 Z" until "G11 Z<z>" or a move with Z; a
// start line that hops itself was cut on the way, also when a model restore finds it by
// its sixteen bits.
TEST_F(RecoveryScan, TheTravelHopIsFollowed) {
  const std::string job = Job(
      "M532 L1 Z0.6\nG1 X1 Z0.6\nG10 Z\nG0 X10 Y10\nG0 X20\nG11 Z0.6\nG1 X30 E1\nG10 Z\nG0 X40\nG1 Z0.8\n"
      "G1 X41\n");
  struct Case {
    std::uint32_t line;
    bool hopped, hops;
    double z;
  };
  const Case cases[] = {
      {3, false, true, 0.6},   // the lift itself
      {4, true, false, 0.6},   // the first hopped travel
      {5, true, false, 0.6},   // the next one
      {6, true, true, 0.6},    // the lowering
      {7, false, false, 0.6},  // lowered
      {10, true, false, 0.6},  // a move with Z ends the hop...
      {11, false, false, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (const bool by_low_bits : {false, true}) {
      auto s = by_low_bits ? AnalyzeModelRecoveryState(job, c.line, 1) : AnalyzeRecoveryState(job, c.line, 0);
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->ZHopped, c.hopped);
      EXPECT_EQ(s->StartLineHops, c.hops);
      EXPECT_DOUBLE_EQ(s->Z, c.z);
    }
  }
}

TEST_F(RecoveryScan, MissingTargetsAndBadFiles) {
  const std::string job = Job("G1 X1\nM532 L4\nM532 Lx5\n");
  for (auto [line, layer] : {std::pair<std::uint32_t, std::int64_t>{4, 0}, {0, 5}}) {
    auto got = AnalyzeRecoveryState(job, line, layer);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kTargetNotFound));
    EXPECT_EQ(got.error().Message(), "recovery target was not found");
  }
  auto missing = AnalyzeRecoveryState(dir_ + "/none.gcode", 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none.gcode: No such file or directory");

  // A line beyond the largest buffer is an error, not a truncated line; one just below
  // it is read whole.
  std::string longLine(kMaxLineSize - 1, 'x');
  auto fits = AnalyzeRecoveryState(Job(";" + longLine.substr(1) + "\nG1 X7\nM2\n"), 3, 0);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->X, 7);
  auto tooLong = AnalyzeRecoveryState(Job(longLine + "xx\nM2\n"), 2, 0);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().Is(kLineTooLong));
}

// A job of `lines` lines whose layer markers stand at the given lines; every other line
// is a move to X = its line number.
std::string LayeredJob(std::uint32_t lines, const std::vector<std::pair<std::uint32_t, int>>& markers) {
  std::string job;
  std::size_t next = 0;
  for (std::uint32_t n = 1; n <= lines; ++n) {
    if (next < markers.size() && markers[next].first == n) {
      job += "M532 L" + std::to_string(markers[next++].second) + "\n";
    } else {
      job += "G1 X" + std::to_string(n) + "\n";
    }
  }
  return job;
}

TEST_F(RecoveryScan, ModelRestoreMatchesSixteenBitLineNumbersWithinTheLayer) {
  // Layers start at lines 100, 40000, 69900, 70100 and 140000 (layer 5 is longer than
  // 65536 lines).
  const std::string job =
      Job(LayeredJob(210000, {{100, 1}, {40000, 2}, {69900, 3}, {70100, 4}, {140000, 5}}));
  struct Case {
    const char* name;
    std::uint32_t recorded;  // the scan uses only its low 16 bits
    std::int64_t layer;
    std::uint32_t start;  // 0: refused
    std::int64_t startLayer;
  };
  const std::vector<Case> cases = {
      {"in the layer, past 65535", 70000, 3, 70000, 3},
      {"only the low 16 bits, as the dump keeps them", 70000 & 0xFFFF, 3, 70000, 3},
      {"the marker line itself", 69900, 3, 69900, 2},
      {"behind the marker: the motion host lags the stored layer", 69890, 3, 69890, 2},
      {"the marker that starts the next layer", 70100, 3, 70100, 3},
      {"a short job's line", 500, 1, 500, 1},
      {"two lines of layer 5 match", 141000, 5, 0, 0},
      {"a layer that is not in the job", 500, 9, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = AnalyzeModelRecoveryState(job, c.recorded, c.layer);
    if (c.start == 0) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->StartLine, c.start) << c.name;
    EXPECT_EQ(got->Layer, c.startLayer) << c.name;
    EXPECT_EQ(got->X, c.start - 1) << c.name;
  }
  auto ambiguous = AnalyzeModelRecoveryState(job, 141000 & 0xFFFF, 5);
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().Is(kTargetAmbiguous));
  EXPECT_EQ(ambiguous.error().Message(),
            "lines 141000 and 206536 of layer 5 both match the recorded line number 9928");
}

}  // namespace
}  // namespace varnod::modules::gcode_player::recovery
