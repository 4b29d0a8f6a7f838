// The bed screws tool's passes over the levelling test printer.
#include "motionhost/internal/extras/bed_screws/bed_screws.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"

namespace zelto::bed_screws {
namespace {

constexpr const char* kThree = "[bed_screws]\nscrew1: 10, 10\nscrew1_name: front\nscrew2: 190, 10\nscrew3: 100, 190\n";

class BedScrewsTest : public bed_mesh::testing::LevellingFixture {
 protected:
  std::string Start(const std::string& text) {
    LoadConfig(text);
    auto b = BedScrews::New(Section("bed_screws"));
    if (!b) return b.error().Message();
    bs_ = *b;
    EXPECT_TRUE(printer_->AddObject("bed_screws", bs_));
    return Connect();
  }
  void TearDown() override {
    bs_.reset();
    LevellingFixture::TearDown();
  }
  // Runs the answers one by one; the screw X/Y the nozzle stops over after each, and
  // "done" once the tool completed.
  std::vector<std::string> Answer(const std::vector<std::string>& answers) {
    std::vector<std::string> out;
    for (const std::string& a : answers) {
      EXPECT_EQ(Run(a), "") << a;
      const bool done = OutputText().find("Bed screws tool completed successfully") != std::string::npos;
      const auto& p = toolhead_->position;
      out.push_back(done ? "done" : common::Sprintf("%v,%v", p[0], p[1]));
    }
    return out;
  }
  std::string Status() { return common::JsonMarshal(value::ToJson(bs_->GetStatus(0)), false).value_or(""); }

  std::shared_ptr<BedScrews> bs_;
};

TEST_F(BedScrewsTest, PassesEndOnceEveryPositionWasAcceptedInARow) {
  struct Case {
    std::string fine;
    std::vector<std::string> answers;
    std::vector<std::string> stops;
  };
  const Case cases[] = {
      {"", {"ACCEPT", "ACCEPT", "ACCEPT"}, {"190,10", "100,190", "done"}},
      // The run of acceptances wraps from the last screw to the first.
      {"", {"ACCEPT", "ADJUSTED", "ACCEPT", "ACCEPT", "ACCEPT"}, {"190,10", "100,190", "10,10", "190,10", "done"}},
      {"screw1_fine_adjust: 11, 11\nscrew2_fine_adjust: 191, 11\nscrew3_fine_adjust: 101, 191\n",
       {"ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT"},
       {"190,10", "100,190", "11,11", "191,11", "101,191", "done"}},
      // Fine positions for two screws: the fine pass ends after those two.
      {"screw1_fine_adjust: 11, 11\nscrew3_fine_adjust: 101, 191\n",
       {"ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT"}, {"190,10", "100,190", "11,11", "101,191", "done"}},
      // An adjustment in the fine pass sends the tool back through the coarse screws.
      {"screw1_fine_adjust: 11, 11\nscrew3_fine_adjust: 101, 191\n",
       {"ACCEPT", "ACCEPT", "ACCEPT", "ADJUSTED", "ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT", "ACCEPT"},
       {"190,10", "100,190", "11,11", "101,191", "10,10", "190,10", "11,11", "101,191", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fine);
    ASSERT_EQ(Start(std::string(kThree) + c.fine), "");
    EXPECT_EQ(Run("BED_SCREWS_ADJUST"), "");
    EXPECT_EQ(OutputText(),
              "// Adjust front. Then run ACCEPT, ADJUSTED, or ABORT\n// Use ADJUSTED if a significant screw adjustment "
              "is made\n");
    EXPECT_EQ(toolhead_->position, (std::vector<double>{10, 10, 0, 0}));
    EXPECT_EQ(Answer(c.answers), c.stops);
    EXPECT_EQ(toolhead_->position[2], 5);
    EXPECT_EQ(Status(), "{\"is_active\":false,\"state\":null,\"current_screw\":0,\"accepted_screws\":0}");
    EXPECT_FALSE(gcode_->GetCommandHelp().contains("ACCEPT"));
    TearDown();
    SetUp();
  }
}

TEST_F(BedScrewsTest, AbortAndRefusals) {
  ASSERT_EQ(Start(kThree), "");
  EXPECT_EQ(Run("BED_SCREWS_ADJUST"), "");
  EXPECT_EQ(Run("ACCEPT"), "");
  EXPECT_EQ(Status(), "{\"is_active\":true,\"state\":\"adjust\",\"current_screw\":1,\"accepted_screws\":1}");
  EXPECT_EQ(Run("BED_SCREWS_ADJUST"), "Already in bed_screws helper; use ABORT to exit");
  EXPECT_EQ(Run("ABORT"), "");
  EXPECT_EQ(toolhead_->position, (std::vector<double>{190, 10, 0, 0}));
  EXPECT_EQ(Status(), "{\"is_active\":false,\"state\":null,\"current_screw\":0,\"accepted_screws\":0}");

  // Another tool holds ACCEPT: the visit fails, and the tool is idle again, not stuck.
  ASSERT_TRUE(gcode_->RegisterCommand("ACCEPT", [](gcode::GCodeCommand&) { return common::Ok(); }));
  EXPECT_EQ(Run("BED_SCREWS_ADJUST"), "gcode command ACCEPT already registered");
  EXPECT_EQ(Status(), "{\"is_active\":false,\"state\":null,\"current_screw\":0,\"accepted_screws\":0}");
  EXPECT_FALSE(gcode_->GetCommandHelp().contains("ADJUSTED"));
  EXPECT_FALSE(gcode_->GetCommandHelp().contains("ABORT"));
  ASSERT_TRUE(gcode_->RegisterCommand("ACCEPT", nullptr));
  EXPECT_EQ(Run("BED_SCREWS_ADJUST"), "");
  EXPECT_TRUE(gcode_->GetCommandHelp().contains("ADJUSTED"));
}

TEST_F(BedScrewsTest, ConfigurationNeedsThreeScrews) {
  EXPECT_EQ(Start("[bed_screws]\nscrew1: 10, 10\nscrew2: 190, 10\nscrew4: 100, 190\n"),
            "bed_screws: Must have at least three screws");
}

}  // namespace
}  // namespace zelto::bed_screws
