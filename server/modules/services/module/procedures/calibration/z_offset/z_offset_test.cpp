// The nozzle press driven through its page, with the real settings store and the
// playback's HTTP interface scripted on the module farm.
#include "server/modules/services/module/procedures/calibration/z_offset/z_offset.h"

#include <gtest/gtest.h>

#include <cmath>

#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::z_offset {
namespace {

using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;
using sim::module_farm::Reply;

class ZOffsetTest : public StepsTest {
 protected:
  ZOffsetTest() { farm_->SetReply("gcode-player", "POST", "/playback_modifiers/z_offset", Reply{200, common::Json::object(), {}, {}}); }
  void JobLoaded() { SetStatus(common::Json{{"is_playing", true}, {"reading_id", "job-1"}}); }
  // The steps the playback received, in order.
  std::vector<double> Sent() {
    std::vector<double> out;
    for (const auto& r : farm_->Requests("gcode-player", "POST", "/playback_modifiers/z_offset")) {
      out.push_back(common::Json::parse(r.body).at("value").get<double>());
    }
    return out;
  }
  static double Shown(const FullForm& f) { return f.layout.widget_data.at("current_adjust").get<double>(); }

  ZOffset service;
};

TEST_F(ZOffsetTest, ThePageStepsWithinTheBoundsAndApplyStoresTheValue) {
  ASSERT_TRUE(store.SaveZOffset(0.5));
  Idle();
  ProcedureRun run(service, L());
  FullForm form = run.NextForm();
  EXPECT_EQ(form.layout.type, LayoutDistanceEditor);
  EXPECT_EQ(form.layout.title, kTitle);
  EXPECT_EQ(form.layout.subtitle, kSubtitle);
  EXPECT_EQ(form.layout.description, kDescription);
  EXPECT_EQ(form.layout.widget_data.at("title"), kGapTitle);
  EXPECT_EQ(form.layout.widget_data.at("slot"), 0);
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue", "-0.01", "!0.01"}));
  run.Press(form, "-0.01");
  form = run.NextForm();
  EXPECT_NEAR(Shown(form), 0.49, 1e-9);
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue", "-0.01", "0.01"}));
  EXPECT_DOUBLE_EQ(store.GetZOffset(), 0.5) << "nothing is stored before Apply";
  run.Press(form, "continue");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_NEAR(store.GetZOffset(), 0.49, 1e-9);
  EXPECT_TRUE(Sent().empty()) << "no job is loaded";
}

// A step cut at the bound went to the print whole: print and page parted, by 0.01 mm
// for every press at the bound.
TEST_F(ZOffsetTest, DuringAPrintEachStepMovesThePrintByWhatThePageMoves) {
  ASSERT_TRUE(store.SaveZOffset(0.495));
  JobLoaded();
  ProcedureRun run(service, L());
  run.PressNext("0.01");
  FullForm form = run.NextForm();
  EXPECT_NEAR(Shown(form), 0.5, 1e-9);
  EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue", "-0.01", "!0.01"}));
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_NEAR(Sent()[0], 0.005, 1e-9) << "the clamped difference";
  run.Press(form, "-0.01");
  run.PressNext("-0.01");
  run.PressNext("cancel");
  EXPECT_EQ(run.Finish(), "");
  const std::vector<double> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_NEAR(sent[1], -0.01, 1e-9);
  EXPECT_NEAR(sent[2], -0.01, 1e-9);
  EXPECT_NEAR(sent[3], 0.015, 1e-9) << "cancel takes back exactly what was sent";
  EXPECT_DOUBLE_EQ(store.GetZOffset(), 0.495) << "and restores the value the run began with";
}

// The playback refuses a single adjustment of more than half a millimetre: a take-back
// of 0.6 mm sent whole left the print 0.6 mm off the value that "Cancel" stored.
TEST_F(ZOffsetTest, CancelTakesBackMoreThanHalfAMillimetreInPiecesThePlaybackTakes) {
  ASSERT_TRUE(store.SaveZOffset(-0.3));
  JobLoaded();
  ProcedureRun run(service, L());
  for (int i = 0; i < 60; ++i) run.PressNext("0.01");
  run.PressNext("cancel");
  EXPECT_EQ(run.Finish(), "");
  const std::vector<double> sent = Sent();
  ASSERT_GT(sent.size(), 60u);
  double back = 0;
  for (std::size_t i = 60; i < sent.size(); ++i) {
    EXPECT_LE(std::abs(sent[i]), kMaxAdjustment) << "piece " << i - 60;
    back += sent[i];
  }
  EXPECT_NEAR(back, -0.6, 1e-9);
  EXPECT_DOUBLE_EQ(store.GetZOffset(), -0.3);
}

TEST_F(ZOffsetTest, AStepAtTheBoundSendsNothingAndCancelWithoutStepsSendsNothing) {
  ASSERT_TRUE(store.SaveZOffset(-0.5));
  JobLoaded();
  ProcedureRun run(service, L());
  // The disabled button still answers when pressed from another page's state: the
  // procedure must not move the print for it.
  run.PressNext("-0.01");
  run.PressNext("cancel");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_TRUE(Sent().empty());
  EXPECT_DOUBLE_EQ(store.GetZOffset(), -0.5);
}

TEST_F(ZOffsetTest, WithoutAPlaybackTheStepsApplyToTheStoredValueOnly) {
  NoPlayer();
  ProcedureRun run(service, L());
  run.PressNext("0.01");
  run.PressNext("0.01");
  run.PressNext("continue");
  EXPECT_EQ(run.Finish(), "");
  EXPECT_NEAR(store.GetZOffset(), 0.02, 1e-9);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace varnod::modules::services::z_offset
