/*
 * Tests the probing stack from parameter parsing up to runs over many points, with scripted touch
 * heights in place of a sensor. ScriptedHardware feeds those heights to the averaging helper,
 * FakeProbe wraps that helper as a probe, and the command and point tests drive the probe. The
 * fixtures build on one another in the same order, so later tests reuse the sections and sessions
 * of earlier ones. Assertions rest on the touches the hardware counts, the moves the toolhead
 * records, the printed output and the results handed back. Heights are consumed in order, and a
 * touch past the last one fails.
 */
#include "motionhost/internal/extras/probe/probe.h"

#include <gtest/gtest.h>

#include <deque>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"
#include "motionhost/internal/extras/probe/probe_command.h"
#include "motionhost/internal/extras/probe/probe_points.h"

namespace zelto::probe {
namespace {

using manual_probe::ProbeResult;

// Several tests append options to this text. A later line for the same option replaces the earlier
// one: with "samples: 1" added, a point takes one touch although this text says 2. There is no
// lift_speed here, so the lift speed becomes 4, like the speed.
constexpr const char* kProbeSection = "[probe]\nz_offset: 1.5\nspeed: 4\nsamples: 2\nsample_retract_dist: 3\n";

class ProbeTest : public homing::testing::PrinterFixture {
 protected:
  // Gives null when the section is rejected, after recording the failure, so a test that
  // dereferences the result asserts on it first.
  std::shared_ptr<ProbeParameterHelper> Params(const std::string& text = kProbeSection) {
    auto p = ProbeParameterHelper::New(Config(text, "probe"));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? *p : nullptr;
  }
};

TEST_F(ProbeTest, CommandParametersOverrideTheConfiguredValuesWithinTheirBounds) {
  auto params = Params();
  ASSERT_TRUE(params);
  // An empty want_error means that the command is accepted. The table covers two kinds of bound:
  // speeds and the retract distance must lie strictly above 0, while the tolerance and the retry
  // count may be exactly 0, as the last row shows.
  struct Case {
    std::string line;
    std::string want_error;
  };
  const Case cases[] = {
      {"PROBE", ""},
      {"PROBE SAMPLES=0", "Error on 'PROBE SAMPLES=0': SAMPLES must have minimum of 1"},
      {"PROBE PROBE_SPEED=0", "Error on 'PROBE PROBE_SPEED=0': PROBE_SPEED must be above 0"},
      {"PROBE LIFT_SPEED=0", "Error on 'PROBE LIFT_SPEED=0': LIFT_SPEED must be above 0"},
      {"PROBE SAMPLE_RETRACT_DIST=0", "Error on 'PROBE SAMPLE_RETRACT_DIST=0': SAMPLE_RETRACT_DIST must be above 0"},
      {"PROBE SAMPLES_TOLERANCE=-0.1", "Error on 'PROBE SAMPLES_TOLERANCE=-0.1': SAMPLES_TOLERANCE must have minimum of 0"},
      {"PROBE SAMPLES_TOLERANCE_RETRIES=-1", "Error on 'PROBE SAMPLES_TOLERANCE_RETRIES=-1': SAMPLES_TOLERANCE_RETRIES must have minimum of 0"},
      {"PROBE SAMPLES=x", "Error on 'PROBE SAMPLES=x': unable to parse x"},
      {"PROBE SAMPLES_TOLERANCE=0 SAMPLES_TOLERANCE_RETRIES=0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto cmd = Command(c.line);
    auto p = params->GetProbeParams(&cmd);
    EXPECT_EQ(p ? "" : p.error().Message(), c.want_error);
  }
  // Without parameters, or without a command: the configured values; the lift speed
  // follows the speed.
  auto cmd = Command("PROBE");
  // The tolerance of 0.1, the 0 retries and "average" do not appear in the section, so this map
  // also pins down the defaults. A null command must give the same values as a command without
  // parameters.
  for (auto p : {params->GetProbeParams(&cmd), params->GetProbeParams(nullptr)}) {
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->AsMap(), (value::Map{{"probe_speed", 4.0},
                                      {"lift_speed", 4.0},
                                      {"samples", 2},
                                      {"sample_retract_dist", 3.0},
                                      {"samples_tolerance", 0.1},
                                      {"samples_tolerance_retries", 0},
                                      {"samples_result", "average"}}));
  }
  // SAMPLES_RESULT is taken as written: only the exact "median" selects the median.
  auto upper = Command("PROBE SAMPLES_RESULT=MEDIAN PROBE_SPEED=2.5");
  // The text keeps its case and is not rejected here; the averaging test below shows that "MEDIAN"
  // then yields a mean.
  auto p = params->GetProbeParams(&upper);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SamplesResult, "MEDIAN");
  EXPECT_EQ(p->ProbeSpeed, 2.5);
}

TEST_F(ProbeTest, BadProbeSectionsFailToLoad) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first row leaves out z_offset. The other rows set it, so that their error comes from the
  // option under test and not from a missing offset.
  const Case cases[] = {
      {"[probe]\nx_offset: 1\n", "Option 'z_offset' in section 'probe' must be specified"},
      {"[probe]\nz_offset: 1\nsamples_result: mean\n",
       "Choice 'mean' for option 'samples_result' in section 'probe' is not a valid choice"},
      {"[probe]\nz_offset: 1\nsamples: 0\n", "Option 'samples' in section 'probe' must have minimum of 1"},
      {"[probe]\nz_offset: 1\nspeed: 0\n", "Option 'speed' in section 'probe' must be above 0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = Config(c.text, "probe");
    std::string got;
    // Both helpers read the same section and the first error counts: the parameters are tried once
    // the offsets have been accepted.
    if (auto o = ProbeOffsetsHelper::New(config); !o) got = o.error().Message();
    if (got.empty()) {
      if (auto p = ProbeParameterHelper::New(config); !p) got = p.error().Message();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(CalcProbeZAverage, MedianAndAverage) {
  // `x` marks a record, so BedX in the answer tells which inputs were used. TestZ sits 1 above
  // BedZ, which shows whether it is carried along with the bed height.
  auto rec = [](double z, double x = 0) { return ProbeResult(x, 0, z, x, 0, z + 1); };
  struct Case {
    std::vector<ProbeResult> in;
    std::string method;
    ProbeResult want;
  };
  // In the row of four, the heights sort to 0.1, 0.2, 0.3, 0.4 with x of 2, 4, 3, 1. The middle
  // two give x = (4 + 3) / 2 = 3.5, bed Z = 0.25 and test Z = 1.25.
  const Case cases[] = {
      // Three: the middle record, all six fields as they are.
      {{rec(0.3, 1), rec(0.1, 2), rec(0.2, 3)}, "median", rec(0.2, 3)},
      // Four: the mean of the second and third smallest, field by field.
      {{rec(0.4, 1), rec(0.1, 2), rec(0.3, 3), rec(0.2, 4)}, "median", ProbeResult(3.5, 0, 0.25, 3.5, 0, 1.25)},
      {{rec(0.1, 1), rec(0.3, 3)}, "average", ProbeResult(2, 0, 0.2, 2, 0, 1.2)},
      {{rec(0.1, 1), rec(0.3, 3)}, "MEDIAN", ProbeResult(2, 0, 0.2, 2, 0, 1.2)},
      {{rec(0.5, 7)}, "median", rec(0.5, 7)},
  };
  for (const Case& c : cases) {
    const ProbeResult got = CalcProbeZAverage(c.in, c.method);
    EXPECT_NEAR(got.BedX, c.want.BedX, 1e-12);
    EXPECT_NEAR(got.BedZ, c.want.BedZ, 1e-12);
    EXPECT_NEAR(got.TestZ, c.want.TestZ, 1e-12);
  }
}

// A hardware session that touches at scripted heights.
class ScriptedHardware final : public HardwareProbeSession, public RetractReporting {
 public:
  explicit ScriptedHardware(std::vector<double> heights) : heights_(heights.begin(), heights.end()) {}
  common::Status EndProbeSession() override {
    ++ends;
    return common::Ok();
  }
  // Hands the results over and leaves the list empty, so a touch is reported once however often
  // this is called.
  std::vector<ProbeResultPtr> PullProbedResults() override { return std::exchange(pending_, {}); }
  // Counts the touch before looking for a height, so a failing touch is counted too: with no
  // heights left, `touches` still rises by 1 while no result is stored. The test Z lies 1.5 above
  // the bed Z, matching the z_offset of kProbeSection.
  common::Status RunProbe(gcode::GCodeCommand&) override {
    ++touches;
    if (heights_.empty()) return common::Fail(error);
    pending_.push_back(ResultValue(ProbeResult(10, 20, heights_.front(), 10, 20, heights_.front() + 1.5)));
    heights_.pop_front();
    return common::Ok();
  }
  // When this is true, the averaging helper must leave out its own lift between touches.
  bool RetractedAfterProbe() override { return retracted; }
  // What a touch past the scripted heights fails with.
  common::Error error = errors::NewCommandError("Timeout during endstop homing");
  int touches = 0, ends = 0;
  bool retracted = false;

 private:
  std::deque<double> heights_;
  std::vector<ProbeResultPtr> pending_;
};

// Runs the averaging helper over scripted hardware. The toolhead's recorded moves serve as the
// number of lifts.
class SampleAveragingTest : public ProbeTest {
 protected:
  // The factory returns the same `hw` for each session, so the script of heights runs on from one
  // session to the next, as from PROBE to PROBE_ACCURACY in the command test. `hw_` keeps it
  // within reach of tests that read its counters.
  std::shared_ptr<SampleAveragingHelper> Helper(std::shared_ptr<ScriptedHardware> hw, const std::string& options) {
    hw_ = hw;
    return SampleAveragingHelper::New(Config("", "probe"), Params(std::string(kProbeSection) + options),
                                      [hw](gcode::GCodeCommand&) { return common::Result<HardwareProbeSessionPtr>(hw); });
  }
  // (error text, stored results' bed Z, lifts)
  std::tuple<std::string, std::vector<double>, std::size_t> Probe(SampleAveragingHelper& h, const std::string& line) {
    auto cmd = Command(line);
    // Moves left from an earlier call would otherwise be counted as lifts of this one.
    toolhead_->moves.clear();
    auto session = h.StartProbeSession(cmd);
    EXPECT_TRUE(session.has_value());
    auto st = h.RunProbe(cmd);
    std::vector<double> zs;
    // The results are pulled before the session ends, because ending drops those not yet pulled.
    for (const auto& r : h.PullProbedResults()) zs.push_back(r->GetBedZ());
    // After a failure the session is left open, so that the caller can check that the
    // command-error event closes it.
    if (st) {
      EXPECT_TRUE(h.EndProbeSession().has_value());
    }
    return {st ? "" : st.error().Message(), zs, toolhead_->moves.size()};
  }
  std::shared_ptr<ScriptedHardware> hw_;
};

TEST_F(SampleAveragingTest, TouchesLiftsAndTolerance) {
  struct Case {
    const char* name;
    std::vector<double> heights;
    std::string line;
    bool retracted;
    std::string want_error;
    std::vector<double> want_results;
    int want_touches;
    std::size_t want_lifts;
  };
  // Lifts fall between touches and not after the last, so 3 samples give 2 lifts. Unless the line
  // sets a tolerance, the spread is held against 0.1, so 0.10 and 0.50 fail. A retry adds a lift
  // before the restart, hence 3 lifts for 4 touches, and its result uses the second attempt alone:
  // (0.20 + 0.21) / 2 = 0.205. In the median row the mean would be about 0.173, so 0.12 shows
  // which method ran.
  const Case cases[] = {
      {"three in tolerance", {0.10, 0.12, 0.14}, "PROBE SAMPLES=3", false, "", {0.12}, 3, 2},
      {"hardware lifts itself", {0.10, 0.12, 0.14}, "PROBE SAMPLES=3", true, "", {0.12}, 3, 0},
      {"median", {0.10, 0.30, 0.12}, "PROBE SAMPLES=3 SAMPLES_TOLERANCE=1 SAMPLES_RESULT=median", false, "", {0.12}, 3, 2},
      {"spread fails at once", {0.10, 0.50}, "PROBE", false, "Probe samples exceed samples_tolerance", {}, 2, 1},
      // The first excess starts the point over (with a lift); the second fails.
      {"one retry", {0.10, 0.50, 0.10, 0.50}, "PROBE SAMPLES_TOLERANCE_RETRIES=1", false,
       "Probe samples exceed samples_tolerance", {}, 4, 3},
      {"retry then agree", {0.10, 0.50, 0.20, 0.21}, "PROBE SAMPLES_TOLERANCE_RETRIES=1", false, "", {0.205}, 4, 3},
      {"no trigger hint", {}, "PROBE", false, std::string("Timeout during endstop homing") + kNoTriggerHint, {}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hw = std::make_shared<ScriptedHardware>(c.heights);
    hw->retracted = c.retracted;
    auto h = Helper(hw, "");
    auto [err, results, lifts] = Probe(*h, c.line);
    EXPECT_EQ(err, c.want_error);
    ASSERT_EQ(results.size(), c.want_results.size());
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_NEAR(results[i], c.want_results[i], 1e-12);
    EXPECT_EQ(hw->touches, c.want_touches);
    EXPECT_EQ(lifts, c.want_lifts);
    // A failed command ends the hardware session through the command-error event.
    if (!err.empty()) {
      printer_->SendEvent("gcode:command_error");
      EXPECT_FALSE(h->IsOpen());
      EXPECT_EQ(hw->ends, 1);
    }
  }
}

// A probing error keeps the format it was raised from, so the error catalogue still
// knows it: unchanged without the hint, and as the cause of the hinted error.
TEST_F(SampleAveragingTest, ProbingErrorsKeepTheirCataloguedFormat) {
  struct Case {
    const char* name;
    common::Error error;
    std::string want_message;
  };
  const Case cases[] = {
      {"no trigger", errors::NewCommandError("No trigger on %s after full movement", "probe"),
       "No trigger on probe after full movement"},
      {"hinted", errors::NewCommandError("Timeout during endstop homing"),
       std::string("Timeout during endstop homing") + kNoTriggerHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hw = std::make_shared<ScriptedHardware>(std::vector<double>{});
    hw->error = c.error;
    auto h = Helper(hw, "");
    auto cmd = Command("PROBE");
    ASSERT_TRUE(h->StartProbeSession(cmd).has_value());
    auto st = h->RunProbe(cmd);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want_message);
    EXPECT_TRUE(st.error().Is(errors::kCommandError));
    // Follows the chain of causes by format and not by message, because the hinted error has a
    // longer text. The first row must match without a hint, the second through the cause. Ending
    // at null means that the original error was not kept.
    const common::Error* raised = &st.error();
    while (raised != nullptr && raised->Format() != c.error.Format()) raised = raised->Cause();
    ASSERT_NE(raised, nullptr) << "the format is lost";
    EXPECT_EQ(raised->Message(), c.error.Message());
    // The failed probe leaves its session open; the event closes it before the next row builds
    // another helper on the same printer.
    printer_->SendEvent("gcode:command_error");
  }
}

TEST_F(SampleAveragingTest, LiftsFromWhereTheToolStandsAndReportsEachTouch) {
  auto h = Helper(std::make_shared<ScriptedHardware>(std::vector<double>{0.1, 0.1}), "");
  // The lift is measured from this Z and not from the touch: 0.4 plus the retract distance of 3
  // gives 3.4, where the touch height of 0.1 would give 3.1. Two samples need one such lift.
  toolhead_->position = {10, 20, 0.4, 0};
  (void)Probe(*h, "PROBE");
  ASSERT_EQ(toolhead_->moves.size(), 1u);
  EXPECT_EQ(toolhead_->moves[0].first, (std::vector<double>{10, 20, 3.4, 0}));
  EXPECT_EQ(toolhead_->moves[0].second, 4.0) << "at the lift speed";
  EXPECT_EQ(Output(), "// probe: at 10.000,20.000 bed will contact at z=0.100000\n"
                      "// probe: at 10.000,20.000 bed will contact at z=0.100000");
  // Z homing probes say nothing.
  auto hg = Helper(std::make_shared<ScriptedHardware>(std::vector<double>{0.1, 0.1}), "");
  // SAMPLES=1 makes this a single touch. The Output() call above has already taken the earlier
  // lines, so an empty text below shows that this touch printed nothing.
  auto g28 = gcode_->CreateGcodeCommand("G28", "", {{"SAMPLES", "1"}});
  ASSERT_TRUE(hg->StartProbeSession(g28).has_value());
  ASSERT_TRUE(hg->RunProbe(g28).has_value());
  EXPECT_EQ(Output(), "");
}

// The helper expects the order start, run, pull, end. A step out of that order is refused with one
// shared message, and a refused start must not disturb the session that is already open.
TEST_F(SampleAveragingTest, SessionStateIsChecked) {
  auto h = Helper(std::make_shared<ScriptedHardware>(std::vector<double>{0.1, 0.1}), "");
  auto cmd = Command("PROBE");
  const std::string mismatch = "Internal probe error - start/end probe session mismatch";
  EXPECT_EQ(h->RunProbe(cmd).error().Message(), mismatch);
  EXPECT_EQ(h->EndProbeSession().error().Message(), mismatch);
  ASSERT_TRUE(h->StartProbeSession(cmd).has_value());
  EXPECT_EQ(h->StartProbeSession(cmd).error().Message(), mismatch);
  EXPECT_TRUE(h->IsOpen()) << "the first session stays open";
  // Homing is checked when the probe runs, even inside a session that is already open. The refused
  // run uses up no height, so the next one still finds both of its touches.
  toolhead_->homed_axes = "xy";
  EXPECT_EQ(h->RunProbe(cmd).error().Message(), "Must home before probe");
  EXPECT_EQ(hw_->touches, 0) << "the hardware is not touched";
  toolhead_->homed_axes = "xyz";
  ASSERT_TRUE(h->RunProbe(cmd).has_value());
  ASSERT_TRUE(h->EndProbeSession().has_value());
  EXPECT_TRUE(h->PullProbedResults().empty()) << "ending drops results not pulled";
}

// A probe whose sessions touch at scripted heights.
class FakeProbe final : public Probe {
 public:
  FakeProbe(std::shared_ptr<SampleAveragingHelper> session, std::shared_ptr<ProbeParameterHelper> params)
      : session_(std::move(session)), params_(std::move(params)) {}
  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return offsets; }
  common::Result<ProbeParams> GetProbeParams(gcode::GCodeCommand* g) override { return params_->GetProbeParams(g); }
  common::Result<ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& g) override {
    // Every session comes from the one averaging helper, so a second cannot start while the first
    // is open.
    return session_->StartProbeSession(g);
  }
  // Public so that a test can shift the probe in X and Y. The Z value of 1.5 is the limit in the
  // travel height test and the starting value in the Z offset test.
  std::array<double, 3> offsets{0, 0, 1.5};

 private:
  std::shared_ptr<SampleAveragingHelper> session_;
  std::shared_ptr<ProbeParameterHelper> params_;
};

// PROBE takes the first height; the four accuracy probes take the next ones: 0.2, 0.3, 0.1 and
// 0.2.
TEST_F(SampleAveragingTest, ProbeCommands) {
  auto h = Helper(std::make_shared<ScriptedHardware>(std::vector<double>{0.2, 0.2, 0.3, 0.1, 0.2, 0.2}),
                  "samples: 1\n");
  FakeProbe probe(h, Params());
  auto cmds = ProbeCommandHelper::New(Config(kProbeSection, "probe"), &probe, nullptr, true, std::nullopt);
  ASSERT_TRUE(cmds.has_value()) << cmds.error().Message();
  auto& c = **cmds;
  // Calls the handler directly, not through the dispatcher, and folds both outcomes into one text:
  // an error gets the prefix "!! ", while success returns what was printed since the last look.
  auto run = [&](const std::string& line, common::Status (ProbeCommandHelper::*fn)(gcode::GCodeCommand&)) {
    auto cmd = Command(line);
    auto st = (c.*fn)(cmd);
    return st ? Output() : "!! " + st.error().Message();
  };
  EXPECT_EQ(run("QUERY_PROBE", &ProbeCommandHelper::CmdQueryProbe), "!! Probe does not support QUERY_PROBE");
  toolhead_->position = {10, 20, 5, 0};
  EXPECT_EQ(run("PROBE SAMPLES=1", &ProbeCommandHelper::CmdProbe),
            "// probe: at 10.000,20.000 bed will contact at z=0.200000\n"
            "// Result: at 10.000,20.000 estimate contact at z=0.200000");
  // last_probe_position holds the bed contact height of 0.2, while last_z_result lies the Z offset
  // of 1.5 higher, at 1.7.
  EXPECT_EQ(c.GetStatus(0), value::Value(value::Map{{"name", "probe"},
                                                    {"last_query", false},
                                                    {"last_probe_position", std::vector<double>{10, 20, 0.2, 0}},
                                                    {"last_z_result", 0.2 + 1.5}}));
  // Four probes of one touch each (the sub-command asks for one sample), each lifted.
  toolhead_->moves.clear();
  const std::string acc = run("PROBE_ACCURACY SAMPLES=4", &ProbeCommandHelper::CmdProbeAccuracy);
  EXPECT_EQ(toolhead_->moves.size(), 4u);
  EXPECT_NE(acc.find("// PROBE_ACCURACY at X:10.000 Y:20.000 Z:5.000 (samples=4 retract=3.000 speed=4.0 "
                     "lift_speed=4.0)"),
            std::string::npos)
      << acc;
  // The deviations from the average 0.2 are 0, 0.1, -0.1 and 0. Their squares sum to 0.02, and the
  // sum is divided by the count, 4, not by 3: the root of 0.005 is 0.070711.
  EXPECT_NE(acc.find("probe accuracy results: maximum 0.300000, minimum 0.100000, range 0.200000, average 0.200000, "
                     "median 0.200000, standard deviation 0.070711"),
            std::string::npos)
      << acc;
}

// The gcode_move status the applied Z offset is read from.
class GcodeMoveStub final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  // The applied Z offset is the third element of homing_origin.
  value::Value GetStatus(double) override { return value::Map{{"homing_origin", std::vector<double>{0, 0, z, 0}}}; }
  double z = 0;
};

TEST_F(SampleAveragingTest, ZOffsetsAreStagedInTheSectionTheProbeReads) {
  auto pconfig = configfile::PrinterConfig::New(printer_.get());
  ASSERT_TRUE(pconfig.has_value());
  ASSERT_TRUE(printer_->AddObject("configfile", *pconfig).has_value());
  auto gcode_move = std::make_shared<GcodeMoveStub>();
  ASSERT_TRUE(printer_->AddObject("gcode_move", gcode_move).has_value());
  // The probe answers to "left" and prints that name, but the new value must be staged under the
  // whole section name, since that is where its offset is read.
  const std::string section = "load_cell_probe left";
  auto h = Helper(std::make_shared<ScriptedHardware>(std::vector<double>{}), "");
  // The section given to the commands below has no z_offset, so the current offset of 1.5 comes
  // from this probe.
  FakeProbe probe(h, Params());
  // A named probe: its commands are selected by PROBE=left, its offset lives in its
  // own section.
  auto cmds = ProbeCommandHelper::New(Config("[" + section + "]\n", section), &probe, nullptr, true, "left");
  ASSERT_TRUE(cmds.has_value()) << cmds.error().Message();
  auto apply = Command("Z_OFFSET_APPLY_PROBE PROBE=left");
  ASSERT_TRUE((*cmds)->CmdZOffsetApplyProbe(apply).has_value());
  EXPECT_EQ(Output(), "// Nothing to do: Z Offset is 0");
  // The new offset is the current one less the applied one: 1.5 - 0.1 = 1.4, written with three
  // decimals.
  gcode_move->z = 0.1;
  ASSERT_TRUE((*cmds)->CmdZOffsetApplyProbe(apply).has_value());
  EXPECT_EQ(Output(),
            "// left: z_offset: 1.400\n// The SAVE_CONFIG command will update the printer config file\n"
            "// with the above and restart the printer.");
  const std::string pending = value::ToJson(*(*pconfig)->GetStatus(0).Find("save_config_pending_items")).dump();
  EXPECT_EQ(pending, R"({"load_cell_probe left":{"z_offset":"1.400"}})");
}

class ProbePointsTest : public SampleAveragingTest {
 protected:
  // Manual runs are driven by TESTZ, ACCEPT and ABORT scripts, so the manual probe is registered
  // and the dispatcher is told that the printer is ready.
  void SetUp() override {
    SampleAveragingTest::SetUp();
    auto mp = manual_probe::ManualProbe::New(Config("[printer]\nkinematics: cartesian\n", "manual_probe"));
    ASSERT_TRUE(mp.has_value()) << mp.error().Message();
    ASSERT_TRUE(printer_->AddObject("manual_probe", *mp).has_value());
    gcode_->HandleReady();
  }
  std::shared_ptr<ProbePointsHelper> Points(const std::string& points) {
    std::string lines;
    // Indents each further line, so that the config text reads it as a continuation of `points`
    // and not as a new option.
    for (char ch : points) lines += ch == '\n' ? std::string("\n  ") : std::string(1, ch);
    auto h = ProbePointsHelper::New(Config("[bed_tilt]\npoints:\n  " + lines + "\nspeed: 40\n", "bed_tilt"),
                                    [this](const std::vector<ProbeResult>& r) -> common::Result<std::string> {
                                      // The call is recorded before the verdict is chosen. With
                                      // retries_ = 1, the first call sees a size of 1 < 2 and asks
                                      // for a retry, and the second sees 2 and finishes; with 0,
                                      // the first call finishes.
                                      calls_.push_back(r);
                                      return calls_.size() < retries_ + 1 ? "retry" : "done";
                                    },
                                    std::nullopt);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Message());
    return h ? *h : nullptr;
  }
  // The averaging helper and the probe get separate parameters. The lift speed of 9 is set on the
  // probe alone, which makes raises between points distinguishable from moves at 4 or 40. One
  // sample per point means that one height is used per point.
  std::shared_ptr<FakeProbe> AddProbe(std::vector<double> heights) {
    auto probe = std::make_shared<FakeProbe>(Helper(std::make_shared<ScriptedHardware>(heights), "samples: 1\n"),
                                             Params(std::string(kProbeSection) + "lift_speed: 9\nsamples: 1\n"));
    EXPECT_TRUE(printer_->AddObject("probe", probe_holder_ = std::make_shared<Holder>(probe)).has_value());
    return probe;
  }
  // The registry keeps printer objects; the fake probe is one through this holder.
  struct Holder final : configfile::PrinterObject, Probe {
    explicit Holder(std::shared_ptr<FakeProbe> p) : probe(std::move(p)) {}
    std::array<double, 3> GetOffsets(gcode::GCodeCommand* g) override { return probe->GetOffsets(g); }
    common::Result<ProbeParams> GetProbeParams(gcode::GCodeCommand* g) override { return probe->GetProbeParams(g); }
    common::Result<ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand& g) override {
      return probe->StartProbeSession(g);
    }
    std::shared_ptr<FakeProbe> probe;
  };
  std::vector<std::vector<ProbeResult>> calls_;
  std::size_t retries_ = 0;
  std::shared_ptr<Holder> probe_holder_;
};

// Two points and one retry use up the four heights: 0.1 and 0.2 in the first pass, 0.3 and 0.4 in
// the second.
TEST_F(ProbePointsTest, AutomaticRunsMoveRaiseAndRetry) {
  auto probe = AddProbe({0.1, 0.2, 0.3, 0.4});
  probe->offsets = {10, 5, 1.5};
  auto h = Points("100, 50\n20, 30");
  // With offsets in use, the tool is sent to the point less the probe's offset: (100 - 10, 50 - 5)
  // = (90, 45).
  h->UseXYOffsets(true);
  retries_ = 1;
  toolhead_->position = {0, 0, 0, 0};
  // SPEED changes the travel between points to 80, but the first raise keeps the section's 40.
  auto cmd = Command("BED_TILT_CALIBRATE SPEED=80");
  ASSERT_TRUE(h->StartProbe(cmd).has_value());
  ASSERT_EQ(calls_.size(), 2u);
  ASSERT_EQ(calls_[1].size(), 2u) << "the callback sees only the second pass";
  EXPECT_NEAR(calls_[1][0].BedZ, 0.3, 1e-12);
  EXPECT_NEAR(calls_[1][1].BedZ, 0.4, 1e-12);
  // raise (40), point 1, raise (9), point 2, raise (9), callback, point 1 again, ...
  const auto& m = toolhead_->moves;
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0].first, (std::vector<double>{0, 0, 5, 0}));
  EXPECT_EQ(m[0].second, 40.0) << "the first raise at the option's speed";
  EXPECT_EQ(m[1].first, (std::vector<double>{90, 45, 5, 0})) << "the probe, not the nozzle, over the point";
  EXPECT_EQ(m[1].second, 80.0);
  EXPECT_EQ(m[2].second, 9.0) << "later raises at the probe's lift speed";
  EXPECT_FALSE(probe_holder_->probe == nullptr);
}

TEST_F(ProbePointsTest, TravelHeightBelowTheProbeOffsetFailsBeforeMoving) {
  // One height is enough for both commands, because the refused one ends before touching.
  AddProbe({0.1});
  auto h = Points("10, 10");
  auto low = Command("CAL HORIZONTAL_MOVE_Z=1.4");
  EXPECT_EQ(h->StartProbe(low).error().Message(), "horizontal_move_z can't be less than probe's z_offset");
  EXPECT_TRUE(toolhead_->moves.empty());
  // The limit itself is allowed: a travel height of 1.5 equals the probe's z_offset.
  auto equal = Command("CAL HORIZONTAL_MOVE_Z=1.5");
  EXPECT_TRUE(h->StartProbe(equal).has_value());
}

TEST_F(ProbePointsTest, ManualRunsChainOneManualProbePerPoint) {
  auto h = Points("10, 10\n20, 20\n30, 30");
  toolhead_->position = {0, 0, 3, 0};
  auto cmd = Command("CAL METHOD=Manual");
  ASSERT_TRUE(h->StartProbe(cmd).has_value());
  // StartProbe returns while the first manual probe is still waiting. Each ACCEPT ends the current
  // one and leads to the next point, and the third delivers the results.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gcode_->RunScript("TESTZ Z=-1\nACCEPT").has_value());
  }
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 3u);
  EXPECT_EQ(calls_[0][2].BedX, 30.0);
  EXPECT_NEAR(calls_[0][2].BedZ, 4.0, 1e-9) << "raised to 5, then down 1";
  // An ABORT ends a run without calling back.
  calls_.clear();
  // The method name is matched without regard to case. Here the first point is accepted and the
  // second aborted, so the one result already gathered is dropped.
  auto again = Command("CAL METHOD=manual");
  ASSERT_TRUE(h->StartProbe(again).has_value());
  ASSERT_TRUE(gcode_->RunScript("TESTZ Z=-1\nACCEPT\nABORT").has_value());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ProbePointsTest, PointsNeedTwoNumbersAndTheToolsMinimum) {
  // A null callback is enough here, since construction fails before there is a pass to judge.
  EXPECT_EQ(ProbePointsHelper::New(Config("[bed_tilt]\npoints: 10\n", "bed_tilt"), nullptr, std::nullopt).error().Message(),
            "Option 'points' in section 'bed_tilt' must have 2 elements");
  // A mistyped number names its option and section, as every other option's does.
  EXPECT_EQ(ProbePointsHelper::New(Config("[bed_tilt]\npoints:\n  10, 10\n  2O, 10\n", "bed_tilt"), nullptr, std::nullopt)
                .error()
                .Message(),
            "Unable to parse option 'points' in section 'bed_tilt'");
  auto h = Points("10, 10");
  EXPECT_EQ(h->MinimumPoints(3).error().Message(), "Need at least 3 probe points for bed_tilt");
  EXPECT_TRUE(h->UpdateProbePoints({{1, 2}, {3, 4}, {5, 6}}, 3).has_value());
  // No points: the callback is called at once, with nothing.
  h->SetProbePoints({});
  // With no heights scripted, a touch would fail, so the success below also shows that the
  // hardware was left alone.
  AddProbe({});
  auto cmd = Command("CAL");
  ASSERT_TRUE(h->StartProbe(cmd).has_value());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(calls_[0].empty());
}

}  // namespace
}  // namespace zelto::probe
