/*
 * Drives the manual probe's G-code commands against a fake printer and checks their replies, the
 * recorded tool-head moves and the staged config values. The fixture builds a config store and a
 * probe on that printer. Each test then places the tool head, opens a session with MANUAL_PROBE or
 * Z_ENDSTOP_CALIBRATE, steps it with TESTZ and closes it with ACCEPT or ABORT. Sessions outlive a
 * single script, so a loop that starts one per case has to end it before the next.
 */
#include "motionhost/internal/extras/manual_probe/manual_probe.h"

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"

namespace zelto::manual_probe {
namespace {

TEST(CreateProbeResult, OffsetsMoveTheBedPoint) {
  EXPECT_EQ(CreateProbeResult({10, 20, 1.5}, 2, -3, 1.25), ProbeResult(12, 17, 0.25, 10, 20, 1.5));
  EXPECT_EQ(CreateProbeResult({10, 20}, 0, 0, 0), ProbeResult(10, 20, 0, 10, 20, 0));
}

class ManualProbeTest : public homing::testing::PrinterFixture {
 protected:
  void SetUp() override {
    PrinterFixture::SetUp();
    auto pconfig = configfile::PrinterConfig::New(printer_.get());
    ASSERT_TRUE(pconfig.has_value());
    pconfig_ = *pconfig;
    ASSERT_TRUE(printer_->AddObject("configfile", pconfig_).has_value());
    auto mp = ManualProbe::New(Config("[printer]\nkinematics: cartesian\n[stepper_z]\nposition_endstop: 0.5\n", "manual_probe"));
    ASSERT_TRUE(mp.has_value()) << mp.error().Message();
    mp_ = *mp;
    // The probe is added under its own name after the config store, which the calibration test
    // later reads for pending items.
    ASSERT_TRUE(printer_->AddObject("manual_probe", mp_).has_value());
    gcode_->HandleReady();
    // Drops what start-up printed, so that the first Run returns just its own replies.
    Output();
  }
  void TearDown() override {
    mp_.reset();
    pconfig_.reset();
    PrinterFixture::TearDown();
  }
  // The script's status is ignored because a failure also shows up in the output, as a line
  // starting with "!!".
  std::string Run(const std::string& script) {
    (void)gcode_->RunScript(script);
    return Output();
  }
  double Z() const { return toolhead_->position[2]; }

  std::shared_ptr<configfile::PrinterConfig> pconfig_;
  std::shared_ptr<ManualProbe> mp_;
};

TEST_F(ManualProbeTest, TestzBisectsBetweenTheHeightsTried) {
  struct Case {
    const char* request;
    double want;
  };
  // From 1.0 with 0.8 and 1.1 tried already.
  const Case cases[] = {{"+", 1.05}, {"++", 1.1}, {"-", 0.9}, {"--", 0.8}, {"0.05", 1.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    toolhead_->position = {0, 0, 1.1, 0};
    // The session starts at 1.1, goes down to 0.8 and back up to 1.0, which leaves one tried
    // height on either side. "+" then gives (1.0 + 1.1) / 2 = 1.05 and "-" gives (1.0 + 0.8) / 2 =
    // 0.9, while the doubled signs return to the tried heights themselves.
    Run("MANUAL_PROBE\nTESTZ Z=-0.3\nTESTZ Z=0.2");
    ASSERT_NEAR(Z(), 1.0, 1e-9);
    Run(std::string("TESTZ Z=") + c.request);
    EXPECT_NEAR(Z(), c.want, 1e-9);
    Run("ABORT");
  }
  // Nothing tried on one side: a step of exactly 0.2.
  for (const char* request : {"+", "++"}) {
    toolhead_->position = {0, 0, 2, 0};
    Run(std::string("MANUAL_PROBE\nTESTZ Z=") + request);
    EXPECT_NEAR(Z(), 2.2, 1e-9) << request;
    Run("ABORT");
  }
  for (const char* request : {"-", "--"}) {
    toolhead_->position = {0, 0, 2, 0};
    Run(std::string("MANUAL_PROBE\nTESTZ Z=") + request);
    EXPECT_NEAR(Z(), 1.8, 1e-9) << request;
    Run("ABORT");
  }
}

TEST_F(ManualProbeTest, EveryTargetIsReachedFromAbove) {
  toolhead_->position = {0, 0, 1.0, 0};
  toolhead_->resolution = 0.05;
  EXPECT_EQ(Run("MANUAL_PROBE SPEED=7"),
            "// Starting manual Z probe. Use TESTZ to adjust position.\n// Finish with ACCEPT or ABORT command.\n"
            "// Z position: ?????? --> 1.000 <-- ??????");
  // Clears earlier moves so that the count below covers one TESTZ.
  toolhead_->moves.clear();
  EXPECT_EQ(Run("TESTZ Z=-0.05"), "// Z position: ?????? --> 0.950 <-- 1.000");
  ASSERT_EQ(toolhead_->moves.size(), 2u);
  // The first move stops 0.5 above the target of 0.95, and the second comes down to it at the
  // SPEED given to MANUAL_PROBE.
  EXPECT_NEAR(toolhead_->moves[0].first[2], 1.45, 1e-9);
  EXPECT_NEAR(toolhead_->moves[1].first[2], 0.95, 1e-9);
  EXPECT_EQ(toolhead_->moves[1].second, 7.0);
  // A step below the steppers' resolution ends where it started.
  EXPECT_EQ(Run("TESTZ Z=0.001"), "// WARNING: No change in position (reached stepper resolution)\n"
                                  "// Z position: ?????? --> 0.950 <-- 1.000");
}

TEST_F(ManualProbeTest, AcceptNeedsTheNozzleBelowItsStartAndOverTheSamePoint) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const std::string failed =
      "// Manual probe failed! Use TESTZ commands to position the\n// nozzle prior to running ACCEPT.";
  const Case cases[] = {
      {"lowered", "TESTZ Z=-0.3", "// Z position is 0.700"},
      {"never lowered", "", failed},
      {"moved sideways", "TESTZ Z=-0.3\nMOVE_X", failed},
  };
  // Shifts X by 1 behind the probe's back, which makes the nozzle's point differ from the one
  // where the session began.
  gcode_->RegisterCommand("MOVE_X", [this](gcode::GCodeCommand&) {
    toolhead_->position[0] += 1;
    return common::Ok();
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the start for every case, since the sideways case leaves X changed.
    toolhead_->position = {0, 0, 1.0, 0};
    Run("MANUAL_PROBE");
    if (!c.script.empty()) Run(c.script);
    const std::string out = Run("ACCEPT");
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(mp_->GetStatus(0), value::Value(value::Map{{"is_active", false},
                                                         {"z_position", value::Value()},
                                                         {"z_position_lower", value::Value()},
                                                         {"z_position_upper", value::Value()}}));
    EXPECT_EQ(Run("TESTZ Z=1"), "// Unknown command:\"TESTZ\"") << "the session is over";
  }
}

TEST_F(ManualProbeTest, OneSessionAtATime) {
  toolhead_->position = {0, 0, 1.0, 0};
  Run("MANUAL_PROBE");
  EXPECT_EQ(Run("MANUAL_PROBE"), "!! Already in a manual Z probe. Use ABORT to abort it.");
  EXPECT_EQ(mp_->GetStatus(0).Find("is_active")->AsBool(), true) << "the running session is left alone";
  EXPECT_EQ(Run("ABORT"), "");
  // Index 3 is just past the "// " prefix, so the new session's greeting opens the reply and no
  // error precedes it.
  EXPECT_EQ(Run("MANUAL_PROBE").find("Starting manual Z probe"), 3u);
}

TEST_F(ManualProbeTest, EndstopCalibrationIsStagedForSaveConfig) {
  toolhead_->position = {0, 0, 1.0, 0};
  Run("Z_ENDSTOP_CALIBRATE\nTESTZ Z=-0.8");
  // The nozzle went from 1.0 to 0.2 and the configured endstop is 0.5, so the new value is 0.5 -
  // 0.2 = 0.300.
  EXPECT_EQ(Run("ACCEPT"),
            "// stepper_z: position_endstop: 0.300\n// The SAVE_CONFIG command will update the printer config file\n"
            "// with the above and restart the printer.");
  const std::string pending = value::ToJson(*pconfig_->GetStatus(0).Find("save_config_pending_items")).dump();
  EXPECT_EQ(pending, R"({"stepper_z":{"position_endstop":"0.300"}})");
}

}  // namespace
}  // namespace zelto::manual_probe
