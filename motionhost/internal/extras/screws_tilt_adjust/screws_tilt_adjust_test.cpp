// Screw turns from probed heights, on the levelling test printer.
#include "motionhost/internal/extras/screws_tilt_adjust/screws_tilt_adjust.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/json.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"
#include "motionhost/internal/extras/dravik3d/dravik3d.h"

namespace zelto::screws_tilt_adjust {
namespace {

constexpr const char* kScrews = "[screws_tilt_adjust]\nscrew1: 0, 0\nscrew1_name: front left\nscrew2: 100, 0\nscrew3: 100, 100\n";

class ScrewsTiltTest : public bed_mesh::testing::LevellingFixture {
 protected:
  std::string Start(const std::string& text) {
    LoadConfig(text);
    auto s = ScrewsTiltAdjust::New(Section("screws_tilt_adjust"));
    if (!s) return s.error().Message();
    st_ = *s;
    EXPECT_TRUE(printer_->AddObject("screws_tilt_adjust", st_));
    return Connect();
  }
  void TearDown() override {
    st_.reset();
    LevellingFixture::TearDown();
  }
  // The bed heights at the three screws.
  void Heights(double a, double b, double c) {
    const std::map<std::pair<double, double>, double> z{{{0, 0}, a}, {{100, 0}, b}, {{100, 100}, c}};
    AddProbe([z](double x, double y) { return z.at({x, y}); });
  }
  // The adjust part of every screw line, in order.
  std::vector<std::string> Adjustments() {
    std::vector<std::string> out;
    for (const std::string& line : TakeOutput()) {
      const auto at = line.find(" : adjust ");
      if (at != std::string::npos) out.push_back(line.substr(at + 10));
      if (line.find("(base)") != std::string::npos) out.push_back("base");
    }
    return out;
  }
  std::shared_ptr<ScrewsTiltAdjust> st_;
};

TEST(ScrewTurns, MinutesCarryIntoTurns) {
  EXPECT_EQ(TurnsAndMinutes(1.996), (std::pair<int, int>{2, 0}));
  EXPECT_EQ(TurnsAndMinutes(-1.25), (std::pair<int, int>{1, 15}));
  EXPECT_EQ(TurnsAndMinutes(0.1), (std::pair<int, int>{0, 6}));
  EXPECT_EQ(TurnsAndMinutes(0.99), (std::pair<int, int>{0, 59}));
}

TEST_F(ScrewsTiltTest, TurnsAndDirectionsForTheThread) {
  struct Case {
    std::string thread;
    std::string line;
    double z[3];
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"CW-M3", "SCREWS_TILT_CALCULATE", {0.10, 0.05, 0.15}, {"base", "CW 00:06", "CCW 00:06"}},
      {"CCW-M4", "SCREWS_TILT_CALCULATE", {0.10, -0.25, 0.1005}, {"base", "CCW 00:30", "CCW 00:00"}},
      {"CW-M3", "SCREWS_TILT_CALCULATE", {0.10, 0.10 - 0.998, 0.10}, {"base", "CW 02:00", "CW 00:00"}},
      // Turning counter-clockwise on a clockwise thread lowers a screw: the lowest one is
      // the base, and only a screw within 0.001 mm of it shows the thread's own way.
      {"CW-M3", "SCREWS_TILT_CALCULATE DIRECTION=ccw", {0.10, 0.05, 0.0505}, {"CCW 00:06", "base", "CW 00:00"}},
      {"CW-M3", "SCREWS_TILT_CALCULATE DIRECTION=CW", {0.10, 0.05, 0.15}, {"CW 00:06", "CW 00:12", "base"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread + " " + c.line);
    ASSERT_EQ(Start(std::string(kScrews) + "screw_thread: " + c.thread + "\n"), "");
    Heights(c.z[0], c.z[1], c.z[2]);
    EXPECT_EQ(Run(c.line), "");
    EXPECT_EQ(Adjustments(), c.want);
    TearDown();
    SetUp();
  }
}

TEST_F(ScrewsTiltTest, LinesStatusAndTheDeviationLimit) {
  ASSERT_EQ(Start(kScrews), "");
  Heights(0.1, 0.04, 0.12);
  std::optional<common::Error> err;
  OnReactor([&] {
    auto st = gcode_->RunScript("SCREWS_TILT_CALCULATE MAX_DEVIATION=0.05");
    if (!st) err = st.error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "bed level exceeds configured limits (0.05mm)! Adjust screws and restart print.");
  // The catalogue knows it, so the printer program shows its bed level screen.
  const printer::Classification c = extras::dravik3d::ClassifyError(*err);
  EXPECT_EQ(c.id, value::Value(629));
  EXPECT_EQ(value::Value(c.arguments), value::Value(value::List{0.05}));
  const std::vector<std::string> out = TakeOutput();
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0], "// 01:20 means 1 full turn and 20 minutes, CW=clockwise, CCW=counter-clockwise");
  EXPECT_EQ(out[1], "// front left (base) : x=0.0, y=0.0, z=0.10000");
  EXPECT_EQ(out[2], "// screw at 100.000,0.000 : x=100.0, y=0.0, z=0.04000 : adjust CW 00:07");
  EXPECT_EQ(common::JsonMarshal(value::ToJson(st_->GetStatus(0)), false).value_or(""),
            "{\"error\":true,\"max_deviation\":0.05,\"results\":{\"screw1\":{\"z\":0.1,\"sign\":\"CW\",\"adjust\":"
            "\"00:00\",\"is_base\":true},\"screw2\":{\"z\":0.04,\"sign\":\"CW\",\"adjust\":\"00:07\",\"is_base\":false},"
            "\"screw3\":{\"z\":0.12,\"sign\":\"CCW\",\"adjust\":\"00:02\",\"is_base\":false}}}");
  EXPECT_EQ(Run("SCREWS_TILT_CALCULATE MAX_DEVIATION=0"), "");
  EXPECT_EQ(st_->GetStatus(0).Find("max_deviation")->AsDouble(), 0);
  EXPECT_FALSE(st_->GetStatus(0).Find("error")->AsBool());
  EXPECT_EQ(Run("SCREWS_TILT_CALCULATE"), "");
  EXPECT_TRUE(st_->GetStatus(0).Find("max_deviation")->IsNull());
  EXPECT_EQ(Run("SCREWS_TILT_CALCULATE DIRECTION=up"),
            "Error on 'SCREWS_TILT_CALCULATE DIRECTION=up': DIRECTION must be either CW or CCW");
}

TEST_F(ScrewsTiltTest, ConfigurationErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"[screws_tilt_adjust]\nscrew1: 0, 0\nscrew2: 100, 0\nscrew4: 100, 100\n",
       "screws_tilt_adjust: Must have at least three screws"},
      {std::string(kScrews) + "screw_thread: cw-m3\n",
       "Choice 'cw-m3' for option 'screw_thread' in section 'screws_tilt_adjust' is not a valid choice"},
      {"[screws_tilt_adjust]\nscrew1: 0\nscrew2: 100, 0\nscrew3: 100, 100\n",
       "Option 'screw1' in section 'screws_tilt_adjust' must have 2 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Start(c.text), c.want);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace zelto::screws_tilt_adjust
