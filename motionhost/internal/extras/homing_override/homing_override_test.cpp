#include "motionhost/internal/extras/homing_override/homing_override.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::homing_override {
namespace {

// G28 through [homing_override], with the G28 that the override replaces recorded
// (command and parameters as it receives them) and a NOTE command that records what the
// script passes on.
class HomingOverrideTest : public homing::testing::PrinterFixture {
 protected:
  value::Map StartArgs() override { return {{"apiserver", ::testing::TempDir() + "/homing_override_api.sock"}}; }
  void SetUp() override {
    PrinterFixture::SetUp();
    deferred_retract::Register();
    gcode_macro::Register();
    webhooks_ = webhooks::WebHooks::New(*printer_);
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks_).has_value());
    auto h = homing::PrinterHoming::New(Config("[printer]\n", "homing"));
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    homing_ = *h;
    ASSERT_TRUE(printer_->AddObject("homing", homing_).has_value());
    (void)homing_->InstallG28Override([this](gcode::GCodeCommand& g) -> common::Status {
      std::string line = g.GetCommand();
      for (const auto& [k, v] : g.GetCommandParameters()) {
        if (k != "G") line += " " + k + "=" + v;
      }
      calls_.push_back(line);
      return common::Ok();
    });
    ASSERT_TRUE(gcode_->RegisterCommand("NOTE", [this](gcode::GCodeCommand& g) -> common::Status {
      calls_.push_back(g.GetCommandline());
      return common::Ok();
    }).has_value());
    gcode_->HandleReady();
  }
  void TearDown() override {
    override_.reset();
    homing_.reset();
    if (webhooks_) webhooks_->Close();
    webhooks_.reset();
    PrinterFixture::TearDown();
  }
  common::Status Load(const std::string& options) {
    auto o = HomingOverride::New(Config("[homing_override]\n" + options, "homing_override"));
    if (!o) return common::Fail(o.error());
    override_ = *o;
    return common::Ok();
  }
  std::vector<std::string> Run(const std::string& line) {
    calls_.clear();
    auto st = gcode_->RunScript(line);
    if (!st) calls_.push_back("error: " + st.error().Message());
    return calls_;
  }

  std::shared_ptr<webhooks::WebHooks> webhooks_;
  std::shared_ptr<homing::PrinterHoming> homing_;
  std::shared_ptr<HomingOverride> override_;
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

TEST_F(HomingOverrideTest, TheNamedAxesRunTheScriptWhoseOwnG28HomesUnderneath) {
  ASSERT_TRUE(Load("axes: z\ngcode:\n  NOTE RAW='{rawparams}' Y={params.Y|default('-')}\n  G28 Y\n  G28 Z\n").has_value());
  struct Case {
    std::string line;
    Calls want;
  };
  const Case cases[] = {
      // An axis parameter without one of the override's axes: straight to the G28 below.
      {"G28 X", {"G28 X="}},
      {"G28 X0 Y5", {"G28 X=0 Y=5"}},
      // No axis at all, or one of its axes: the script, whose G28s are not overridden again.
      {"G28", {"NOTE RAW='' Y=-", "G28 Y=", "G28 Z="}},
      {"G28 Z", {"NOTE RAW='Z' Y=-", "G28 Y=", "G28 Z="}},
      {"G28 X Y7 Z", {"NOTE RAW='X Y7 Z' Y=7", "G28 Y=", "G28 Z="}},
      {"G28 DIAGONAL", {"NOTE RAW='DIAGONAL' Y=-", "G28 Y=", "G28 Z="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    toolhead_->set_positions.clear();
    const bool scripted = c.want.size() > 1;
    EXPECT_EQ(Run(c.line), c.want);
    // Without set_position options the position is set as it is, with no axis homed.
    EXPECT_EQ(toolhead_->set_positions.size(), scripted ? 1u : 0u);
    EXPECT_EQ(toolhead_->homed, "");
  }
}

TEST_F(HomingOverrideTest, ForcedStartPositionsAreSetAndMarkedHomedBeforeTheScript) {
  ASSERT_TRUE(Load("set_position_z: 7.5\nset_position_x: -2\ngcode: NOTE\n").has_value());
  toolhead_->position = {10, 20, 30, 40};
  EXPECT_EQ(Run("G28"), Calls{"NOTE"});
  ASSERT_EQ(toolhead_->set_positions.size(), 1u);
  EXPECT_EQ(toolhead_->set_positions[0], (std::vector<double>{-2, 20, 7.5, 40}));
  EXPECT_EQ(toolhead_->homed, "xz");
}

TEST_F(HomingOverrideTest, AFailedRenderLeavesTheNextG28OverriddenAgain) {
  ASSERT_TRUE(Load("gcode:\n  {action_raise_error('no ' + params.W) if params.W else ''}\n  G28 X\n").has_value());
  EXPECT_EQ(Run("G28 X W1"), (Calls{"error: Error evaluating 'homing_override:gcode': no 1"}));
  // Had the failure left the script flag set, this G28 would go straight below.
  EXPECT_EQ(Run("G28 Y"), Calls{"G28 X="});
  EXPECT_EQ(Run("G28"), Calls{"G28 X="});
}

TEST_F(HomingOverrideTest, BadSectionsFailToLoad) {
  EXPECT_EQ(Load("axes: z\n").error().Message(), "Option 'gcode' in section 'homing_override' must be specified");
  EXPECT_EQ(Load("set_position_y: up\ngcode: G28\n").error().Message(),
            "Unable to parse option 'set_position_y' in section 'homing_override'");
}

}  // namespace
}  // namespace zelto::extras::homing_override
