// The probe's tare, trigger and filter options: what a command's parameters override,
// the bounds and their messages, and the continuous tare filter's redesigns.
#include "motionhost/internal/extras/load_cell_probe/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/extras/load_cell/testing/fake_sensor.h"
#include "motionhost/internal/extras/load_cell_probe/tare_filter.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::load_cell_probe {
namespace {

// Builds helpers from section text alone, over a fake sensor. The fixture owns the sensor and the
// load cell because the configuration helper holds only a reference to the load cell, so
// load_cell_ has to outlive any helper still in use.
class ParamsTest : public load_cell::testing::LoadCellFixture {
 protected:
  // A probe section's load cell and configuration helper at `sps` samples a second.
  common::Result<std::unique_ptr<LoadCellProbeConfigHelper>> Helper(const std::string& options, int sps = 250) {
    sensor_ = Sensor(sps);
    auto config = Config("[load_cell_probe]\n" + options, "load_cell_probe");
    auto lc = TRY(load_cell::LoadCell::New(config, sensor_));
    load_cell_ = lc;
    return LoadCellProbeConfigHelper::New(config, *lc);
  }
  // A new printer, for a section of the same name again.
  void Fresh() {
    // The load cell goes before the printer it was made with. Helpers made earlier refer to it and
    // must not be used after this call.
    load_cell_.reset();
    TearDown();
    SetUp();
  }
  // Builds a command that getters can read directly, with no handler run. Its commandline is the
  // text that error messages quote, which is why the expected errors repeat the whole line.
  gcode::GCodeCommand Command(const std::string& line) {
    gcode::ParsedLine p = gcode::ParseLine(line);
    gcode::GCodeCommand g(gcode_.get(), p.command, p.commandline, p.params, false);
    EXPECT_TRUE(g.ReadExtendedParams().has_value());
    return g;
  }

  std::shared_ptr<load_cell::testing::FakeSensor> sensor_;
  std::shared_ptr<load_cell::LoadCell> load_cell_;
};

TEST_F(ParamsTest, TheTareTakesTareTimeWorthOfSamplesAndAtLeastTwo) {
  struct Case {
    std::string options;
    int sps;
    std::int64_t want;
  };
  // The cases in turn: 0.06 s at 250 a second is 15 samples; the default 1/15 s is 16.67 and
  // rounds up to 17; 0.01 s at 100 is 1 and at 10 is 0.1, both raised to the minimum of 2.
  const Case cases[] = {
      {"tare_time: 0.06\n", 250, 15},
      {"", 250, 17},
      {"tare_time: 0.01\n", 100, 2},
      {"tare_time: 0.01\n", 10, 2},
  };
  for (const Case& c : cases) {
    auto h = Helper(c.options, c.sps);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(*(*h)->GetTareSamples(nullptr), c.want) << c.options << c.sps;
    Fresh();
  }
}

TEST_F(ParamsTest, CommandParametersOverrideWithinTheConfiguredBounds) {
  // The explicit force of 120 differs from the default of 75, so a getter that ignored the section
  // would show. Two counts per gram make the expected 0.5 grams per count below.
  auto h = Helper("tare_time: 0.06\ntrigger_force: 120\ncounts_per_gram: 2\nreference_tare_counts: 0\n");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto& helper = **h;
  // Each line breaks one option only. The force maximum of 2000 is not written in the section: it
  // comes from the default force_safety_limit. Bounds print as plain 2000 here, whereas
  // configuration errors print 2000.0.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"PROBE TARE_TIME=2", "Error on 'PROBE TARE_TIME=2': TARE_TIME must have maximum of 1"},
      {"PROBE TRIGGER_FORCE=5", "Error on 'PROBE TRIGGER_FORCE=5': TRIGGER_FORCE must have minimum of 10"},
      {"PROBE TRIGGER_FORCE=2001", "Error on 'PROBE TRIGGER_FORCE=2001': TRIGGER_FORCE must have maximum of 2000"},
      {"PROBE TRIGGER_FORCE=x", "Error on 'PROBE TRIGGER_FORCE=x': unable to parse x"},
  };
  for (const auto& c : cases) {
    auto cmd = Command(c.line);
    std::string got;
    if (auto t = helper.GetTareSamples(&cmd); !t) got = t.error().Message();
    if (auto f = helper.GetTriggerForceGrams(&cmd); got.empty() && !f) got = f.error().Message();
    EXPECT_EQ(got, c.error);
  }
  auto cmd = Command("PROBE TARE_TIME=0.1 TRIGGER_FORCE=300");
  EXPECT_EQ(*helper.GetTareSamples(&cmd), 25);
  EXPECT_EQ(*helper.GetTriggerForceGrams(&cmd), 300);
  EXPECT_EQ(*helper.GetTriggerForceGrams(nullptr), 120) << "a command never changes the recorded value";
  EXPECT_EQ(*helper.GetGramsPerCount(), 0.5);
  EXPECT_EQ(helper.GetSafetyLimitGrams(nullptr), 2000);
}

TEST_F(ParamsTest, TheTriggerForceCommandTakesOneGramUpToTheSafetyLimit) {
  // A limit of 500 instead of the default 2000 shows that the command's maximum follows the
  // section. trigger_force is left out, so the record starts at 75.
  auto h = Helper("force_safety_limit: 500\n");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  OnReactor([&] {
    const struct {
      const char* g;
      std::string error;  // "" when taken
      double force;       // the recorded force afterwards
    } cases[] = {
        {"0.5", "G must have minimum of 1", 75},
        {"501", "G must have maximum of 500", 75},
        {"500", "", 500},
        // Below the option's minimum of 10 g: taken, the calibration relies on it.
        {"1", "", 1},
        {"5", "", 5},
    };
    // The order matters: the refused values come first and must leave 75 in place, each accepted
    // one replaces the record, and the last leaves 5 for the check after the loop.
    for (const auto& c : cases) {
      const std::string line = std::string("LOAD_CELL_UPDATE_TRIGGER_FORCE LOAD_CELL=load_cell_probe G=") + c.g;
      EXPECT_EQ(Gcode(line), c.error.empty() ? "" : "Error on '" + line + "': " + c.error) << c.g;
      EXPECT_EQ(*(*h)->GetTriggerForceGrams(nullptr), c.force) << c.g;
    }
    // A light force set this way is the default of the next probing command, not
    // checked again against the option's minimum.
    auto cmd = Command("PROBE");
    EXPECT_EQ(*(*h)->GetTriggerForceGrams(&cmd), 5);
  });
}

TEST_F(ParamsTest, OptionsOutOfBoundsFailTheStart) {
  // Each section is refused while it is being read, so no helper comes back. 2500 lies under the
  // 10000 that force_safety_limit may reach but over its default of 2000, and it is the limit in
  // force that counts.
  const struct {
    std::string options;
    std::string error;
  } cases[] = {
      {"trigger_force: 2500\n", "Option 'trigger_force' in section 'load_cell_probe' must have maximum of 2000.0"},
      {"force_safety_limit: 50\n", "Option 'force_safety_limit' in section 'load_cell_probe' must have minimum of 100.0"},
      {"tare_time: 0.001\n", "Option 'tare_time' in section 'load_cell_probe' must have minimum of 0.01"},
      {"trigger_force: 9\n", "Option 'trigger_force' in section 'load_cell_probe' must have minimum of 10.0"},
  };
  for (const auto& c : cases) {
    auto h = Helper(c.options);
    ASSERT_FALSE(h.has_value()) << c.options;
    EXPECT_EQ(h.error().Message(), c.error);
    // Needed after a failure too: Helper had already made the load cell before the option was
    // refused.
    Fresh();
  }
}

TEST_F(ParamsTest, GramsPerCountNeedsACalibrationThatFitsTheFilter) {
  // An uncalibrated load cell does not stop the helper from being built; the lack shows only when
  // grams per count are asked for.
  auto none = Helper("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->GetGramsPerCount().error().Message(), "Load Cell not calibrated");
  none->reset();
  Fresh();
  // Exactly the limit, which the strict comparison refuses.
  auto big = Helper("counts_per_gram: 536870912\nreference_tare_counts: 0\n");
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ((*big)->GetGramsPerCount().error().Message(), "counts_per_gram value is too large to filter");
}

TEST(PyFloat, PrintsBoundsAsTheMessagesShowThem) {
  // Whole numbers gain a .0, very small and large ones take an exponent of at least two digits,
  // and an infinite or undefined bound still prints as text.
  const std::pair<double, const char*> cases[] = {
      {80, "80.0"}, {0, "0.0"}, {-3, "-3.0"}, {0.1, "0.1"}, {12.5, "12.5"}, {0.00001, "1e-05"},
      {1234567.5, "1.2345675e+06"}, {std::numeric_limits<double>::infinity(), "+Inf"}, {NAN, "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(PyFloat(v), want) << v;
}

// ---- The continuous tare filter --------------------------------------------------------

class TareFilterTest : public ParamsTest {
 protected:
  // The base comes first, since the simulated board needs its printer. As Fresh calls the virtual
  // SetUp, it would replace the board and the filter here as well.
  void SetUp() override {
    ParamsTest::SetUp();
    board_ = mcu::MCU::MakeSimulated(printer_.get(), "mcu");
    filter_ = trigger_analog::MCUSosFilter::New(*board_, nullptr, 4);
  }
  // Every call hands over the same filter_, so the tests can watch through it which design is
  // current.
  common::Result<std::unique_ptr<ContinuousTareFilterHelper>> Filter(const std::string& options, int sps = 250) {
    sensor_ = Sensor(sps);
    return ContinuousTareFilterHelper::New(Config("[load_cell_probe]\n" + options, "load_cell_probe"), *sensor_,
                                           filter_);
  }
  std::shared_ptr<mcu::MCU> board_;
  std::shared_ptr<trigger_analog::MCUSosFilter> filter_;
};

TEST_F(TareFilterTest, ConfigurationBoundsFollowTheSampleRate) {
  // At 250 samples a second the buzz cutoff must lie strictly between 80 and 125, half the rate;
  // at 100 the lower bound comes down to 49. Values equal to a bound are used because they must be
  // refused.
  const struct {
    std::string options;
    int sps;
    std::string error;
  } cases[] = {
      {"", 250, ""},
      {"buzz_filter_cutoff_frequency: 80\n", 250,
       "Option 'buzz_filter_cutoff_frequency' in section 'load_cell_probe' must be above 80.0"},
      {"buzz_filter_cutoff_frequency: 125\n", 250,
       "Option 'buzz_filter_cutoff_frequency' in section 'load_cell_probe' must be below 125.0"},
      {"buzz_filter_cutoff_frequency: 49\n", 100,
       "Option 'buzz_filter_cutoff_frequency' in section 'load_cell_probe' must be above 49.0"},
      // Within bounds, but the table has no such design.
      {"buzz_filter_cutoff_frequency: 100\n", 250, "DigitalFilter require the SciPy module"},
      {"drift_filter_cutoff_frequency: 1\n", 250, "DigitalFilter require the SciPy module"},
      {"notch_filter_frequencies: 50\n", 250, "DigitalFilter require the SciPy module"},
      {"notch_filter_frequencies: 10, 20, 30\n", 250,
       "Option 'notch_filter_frequencies' in section 'load_cell_probe' has maximum length 2"},
      {"notch_filter_frequencies: 125\n", 250,
       "Option 'notch_filter_frequencies' in section 'load_cell_probe' must be below 125.0"},
      {"drift_filter_delay: 3\n", 250, "Option 'drift_filter_delay' in section 'load_cell_probe' must have maximum of 2"},
  };
  for (const auto& c : cases) {
    auto f = Filter(c.options, c.sps);
    EXPECT_EQ(f ? "" : f.error().Message(), c.error) << c.options;
  }
}

TEST_F(TareFilterTest, CommandsRedesignOnlyWhenTheirSettingsDiffer) {
  auto f = Filter("");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Kept to compare with later: two designs count as different here even if neither has any
  // sections.
  const auto configured = filter_->Design();
  ASSERT_TRUE(configured);
  EXPECT_TRUE(configured->GetFilterSections().empty()) << "no filter options: an empty design";
  auto plain = Command("PROBE");
  ASSERT_TRUE((*f)->UpdateFromCommand(plain).has_value());
  EXPECT_EQ(filter_->Design(), configured) << "nothing to redesign";

  const struct {
    std::string line;
    // In the first line the command's own drift cutoff of 10 becomes the lower bound for its
    // notches, so 5 fails. Parsing and bounds are reported ahead of the design step, whose refusal
    // is the SciPy message.
    std::string error;
  } failing[] = {
      {"PROBE DRIFT_FILTER_CUTOFF_FREQUENCY=10 NOTCH_FILTER_FREQUENCIES=5",
       "Error on 'PROBE DRIFT_FILTER_CUTOFF_FREQUENCY=10 NOTCH_FILTER_FREQUENCIES=5': NOTCH_FILTER_FREQUENCIES must "
       "be above 10.0"},
      {"PROBE NOTCH_FILTER_FREQUENCIES=30", "DigitalFilter require the SciPy module"},
      {"PROBE DRIFT_FILTER_CUTOFF_FREQUENCY=0.05",
       "Error on 'PROBE DRIFT_FILTER_CUTOFF_FREQUENCY=0.05': DRIFT_FILTER_CUTOFF_FREQUENCY must have minimum of 0.1"},
      {"PROBE NOTCH_FILTER_FREQUENCIES=10,,20", "Error on 'PROBE NOTCH_FILTER_FREQUENCIES=10,,20': unable to parse 10,,20"},
      {"PROBE NOTCH_FILTER_FREQUENCIES=10,20,30",
       "Error on 'PROBE NOTCH_FILTER_FREQUENCIES=10,20,30': NOTCH_FILTER_FREQUENCIES has maximum length 2"},
      // Taken as any integer, and refused only by the table.
      {"PROBE DRIFT_FILTER_CUTOFF_FREQUENCY=1 DRIFT_FILTER_DELAY=7", "DigitalFilter require the SciPy module"},
  };
  for (const auto& c : failing) {
    auto cmd = Command(c.line);
    auto st = (*f)->UpdateFromCommand(cmd);
    ASSERT_FALSE(st.has_value()) << c.line;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_EQ(filter_->Design(), configured) << "a failed design changes nothing";
  }
  auto empty = Command("PROBE NOTCH_FILTER_FREQUENCIES=");
  ASSERT_TRUE((*f)->UpdateFromCommand(empty).has_value()) << "an empty list is no notch";

  // A quality of its own is another design (without sections); twice in a row, once.
  auto q = Command("PROBE NOTCH_FILTER_QUALITY=3");
  ASSERT_TRUE((*f)->UpdateFromCommand(q).has_value());
  const auto redesigned = filter_->Design();
  EXPECT_NE(redesigned, configured);
  ASSERT_TRUE((*f)->UpdateFromCommand(q).has_value());
  EXPECT_EQ(filter_->Design(), redesigned);
  // A command without filter parameters brings the configured design back.
  ASSERT_TRUE((*f)->UpdateFromCommand(plain).has_value());
  // Compared by content, because BuildFilter returns a design of its own that is not the one held
  // as active.
  const ContinuousTareFilter configured_design = *(*f)->BuildFilter(nullptr);
  EXPECT_TRUE((*f)->ActiveDesign().Equal(&configured_design));
}

}  // namespace
}  // namespace zelto::load_cell_probe
