#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::resonance_tester {
namespace {

class GeneratorTest : public ::testing::Test {
 protected:
  // Built in dependency order: the printer takes the reactor's pointer and the dispatcher takes
  // the printer's.
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
  }
  // Options are config text placed under the section header, one "key: value" line each. The
  // result is returned unopened so that a test can also inspect a rejected option.
  common::Result<SweepingVibrationsTestGenerator> Generator(const std::string& options = "") {
    auto fc = configfile::BuildFileConfig("[resonance_tester]\n" + options, "printer.cfg");
    EXPECT_TRUE(fc.has_value());
    auto shared = std::make_shared<configfile::FileConfig>(std::move(*fc));
    configfile::ConfigWrapper config(printer_.get(), shared, nullptr, "resonance_tester");
    return SweepingVibrationsTestGenerator::New(config);
  }
  gcode::GCodeCommand Command(const std::string& line) {
    auto parsed = gcode::ParseLine(line);
    gcode::GCodeCommand gcmd(gcode_.get(), parsed.command, parsed.commandline, parsed.params, false);
    EXPECT_TRUE(gcmd.ReadExtendedParams().has_value()) << line;
    return gcmd;
  }
  // Runs a default-configured generator in the order it requires, PrepareTest before GenTest.
  std::vector<TestStep> Sequence(const std::string& line, bool is_z = false) {
    auto g = Generator();
    EXPECT_TRUE(g.has_value());
    auto gcmd = Command(line);
    EXPECT_TRUE(g->PrepareTest(gcmd, is_z).has_value()) << line;
    return g->GenTest();
  }

  // Members are destroyed in reverse order, so the dispatcher and the printer go before the
  // reactor whose pointer the printer was given. Keep this order.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
};

void ExpectStep(const TestStep& s, double time, double accel, double freq) {
  EXPECT_NEAR(s.time, time, 1e-9);
  EXPECT_NEAR(s.accel, accel, 1e-6);
  EXPECT_NEAR(s.freq, freq, 1e-9);
}

TEST_F(GeneratorTest, PulsesOfRisingFrequency) {
  const auto seq = Sequence("TEST_RESONANCES SWEEPING_PERIOD=0");
  ASSERT_EQ(seq.size(), 36398u);
  ExpectStep(seq[0], 0.05, 300., 5.);
  ExpectStep(seq[1], 0.1, -300., 5.);
  ExpectStep(seq[2], 0.149019607843, -306., 5.1);
  ExpectStep(seq[3], 0.198039215686, 306., 5.1);
  EXPECT_NEAR(seq.back().time, 130.00241, 1e-5);
  EXPECT_NEAR(seq.back().freq, 134.99871, 1e-5);
}

// The first steps are the pulse accelerations plus 400: 300 becomes 700 and -300 becomes 100. The
// sequence is 217 steps longer than without the sweep, one for each turn.
TEST_F(GeneratorTest, SweepSplitsPulsesWhereItTurns) {
  const auto seq = Sequence("TEST_RESONANCES");
  ASSERT_EQ(seq.size(), 36615u);
  ExpectStep(seq[0], 0.05, 700., 5.);
  ExpectStep(seq[1], 0.1, 100., 5.);
  ExpectStep(seq[2], 0.149019607843, 94., 5.1);
  ExpectStep(seq[3], 0.198039215686, 706., 5.1);
  // The square wave turns here, inside the fifth pulse step.
  ExpectStep(seq[4], 0.212132034356, 711.882352941, 5.198039215686);
  double max_accel = 0., v = 0., max_v = 0., last = 0.;
  for (const auto& s : seq) {
    max_accel = std::max(max_accel, std::abs(s.accel));
    // Each step's acceleration acts from the previous step's time to its own, so the product is
    // the change in speed.
    v += s.accel * (s.time - last);
    last = s.time;
    max_v = std::max(max_v, std::abs(v));
  }
  // The last pulse accelerates at 60 * 134.99871 = 8099.92, and the sweep adds 400 when both point
  // the same way.
  EXPECT_NEAR(max_accel, 8499.92, 0.01);
  // The sweep peaks at 400 * 1.2 / 4 = 120 and a pulse at 60 / 4 = 15, so the speed stays just
  // under 135.
  EXPECT_NEAR(max_v, 134.99, 0.01);
}

// With is_z true the Z options supply the defaults that the command leaves out, here the end
// frequency of 80.
TEST_F(GeneratorTest, TestParametersAndZDefaults) {
  auto g = Generator("max_freq_z: 80\naccel_per_hz_z: 20\n");
  ASSERT_TRUE(g.has_value());
  auto z = Command("TEST_RESONANCES FREQ_START=10 SWEEPING_PERIOD=0");
  ASSERT_TRUE(g->PrepareTest(z, true).has_value());
  EXPECT_EQ(g->GetMaxFreq(), 80.);
  // At 10 Hz a quarter period is 0.025 s, and 20 per Hz gives an acceleration of 200.
  ExpectStep(g->GenTest()[0], 0.025, 200., 10.);

  struct Case {
    const char* line;
    const char* error;
  };
  // The second case shows that the minimum of FREQ_END follows the command's FREQ_START.
  // HZ_PER_SEC=0 fails because that bound is exclusive, whereas a zero SWEEPING_PERIOD is allowed
  // and only negative values are refused.
  const Case cases[] = {
      {"T FREQ_START=0.5", "Error on 'T FREQ_START=0.5': FREQ_START must have minimum of 1"},
      {"T FREQ_START=50 FREQ_END=40", "Error on 'T FREQ_START=50 FREQ_END=40': FREQ_END must have minimum of 50"},
      {"T FREQ_END=301", "Error on 'T FREQ_END=301': FREQ_END must have maximum of 300"},
      {"T HZ_PER_SEC=0", "Error on 'T HZ_PER_SEC=0': HZ_PER_SEC must be above 0"},
      {"T SWEEPING_PERIOD=-1", "Error on 'T SWEEPING_PERIOD=-1': SWEEPING_PERIOD must have minimum of 0"},
  };
  for (const auto& c : cases) {
    auto gcmd = Command(c.line);
    auto st = g->PrepareTest(gcmd, false);
    ASSERT_FALSE(st.has_value()) << c.line;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // The option keeps its stricter lower bound.
  EXPECT_EQ(Generator("hz_per_sec: 0.05\n").error().Message(),
            "Option 'hz_per_sec' in section 'resonance_tester' must have minimum of 0.1");
}

// A null error marks a row that must parse; the other rows must fail with exactly that message.
// "a" fails on its part count, while "1,b" has a valid count and fails on its second number.
TEST(TestAxis, ParseNamesAndDirections) {
  struct Case {
    const char* raw;
    const char* name;
    std::array<double, 3> dir;
    const char* error;
  };
  // Each component of a unit vector halfway between two axes, about 0.7071.
  const double h = std::sqrt(0.5);
  const Case cases[] = {
      {"X", "x", {1, 0, 0}, nullptr},
      {"z", "z", {0, 0, 1}, nullptr},
      {"1,1", "axis=1.000,1.000,0.000", {h, h, 0}, nullptr},
      {" 0, -2 ,0 ", "axis=0.000,-2.000,0.000", {0, -1, 0}, nullptr},
      {"1,2,3,4", nullptr, {}, "Invalid format of axis '1,2,3,4'"},
      {"a", nullptr, {}, "Invalid format of axis 'a'"},
      {"", nullptr, {}, "Invalid format of axis ''"},
      {"1,b", nullptr, {}, "Unable to parse axis direction '1,b'"},
      {"1,nan", nullptr, {}, "Unable to parse axis direction '1,nan'"},
      {"0,0", nullptr, {}, "Axis direction '0,0' has no length"},
  };
  for (const auto& c : cases) {
    auto a = ParseAxis(c.raw);
    if (c.error) {
      ASSERT_FALSE(a.has_value()) << c.raw;
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.raw << ": " << a.error().Message();
    EXPECT_EQ(a->GetName(), c.name);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a->GetDir()[static_cast<std::size_t>(i)], c.dir[static_cast<std::size_t>(i)], 1e-12);
  }
  const TestAxis diag = TestAxis::Direction(1, 1, 0);
  EXPECT_TRUE(diag.Matches("xy"));
  EXPECT_TRUE(diag.Matches("y"));
  EXPECT_FALSE(diag.Matches("z"));
  EXPECT_TRUE(TestAxis::Named('z').Matches("xyz"));
  EXPECT_NEAR(diag.GetPoint(2.)[1], 2. * h, 1e-12);
}

// Returns a fixed value as its status, so a test can hand LookupZLimits well-formed or malformed
// settings without loading a config.
class StatusObject final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  explicit StatusObject(value::Value v) : v_(std::move(v)) {}
  value::Value GetStatus(double) override { return v_; }

 private:
  value::Value v_;
};

// The maps mix integers and floating-point values on purpose: both have to count as numbers.
TEST(LookupZLimits, ZOptionsBeforeTheGeneralOnes) {
  auto settings = [](value::Map printer) {
    return std::make_shared<StatusObject>(value::Map{{"settings", value::Map{{"printer", std::move(printer)}}}});
  };
  auto both = LookupZLimits(settings({{"max_velocity", 300}, {"max_accel", 3000.}, {"max_z_velocity", 15.},
                                      {"max_z_accel", 100}}));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, std::make_pair(15., 100.));
  // "fast" is not a number, so the velocity falls back to max_velocity just as if the Z option
  // were absent.
  auto general = LookupZLimits(settings({{"max_velocity", 300}, {"max_accel", 3000.}, {"max_z_velocity", "fast"}}));
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(*general, std::make_pair(300., 3000.));
  // One limit is not enough: without any acceleration the lookup fails even though a velocity was
  // found.
  EXPECT_EQ(LookupZLimits(settings({{"max_velocity", 300}})).error().Message(), "printer limits are not available");
  EXPECT_EQ(LookupZLimits(std::make_shared<StatusObject>(value::Map{{"settings", value::Map{}}})).error().Message(),
            "printer section is not available");
  EXPECT_EQ(LookupZLimits(std::make_shared<StatusObject>(value::Map{{"settings", 1}})).error().Message(),
            "configfile settings have wrong type");
  // A plain PrinterObject does not implement StatusProvider, so the cast inside the lookup yields
  // null.
  EXPECT_EQ(LookupZLimits(std::make_shared<configfile::PrinterObject>()).error().Message(),
            "configfile object has wrong type");
}

// Parts passed as null leave no trace in the name, not even a separator. The rest follow in a
// fixed order of axis, chip, point and name, and the space in the chip name becomes an underscore.
TEST(GetFilename, PartsInOrder) {
  const TestAxis x = TestAxis::Named('x');
  const TestAxis diag = TestAxis::Direction(1, 1, 0);
  const std::array<double, 3> point = {100., 50.5, 20.};
  const std::string chip = "adxl345 bed";
  EXPECT_EQ(GetFilename("resonances", "test1", &x, nullptr, nullptr), "/tmp/resonances_x_test1.csv");
  EXPECT_EQ(GetFilename("raw_data", "t", &diag, &point, &chip),
            "/tmp/raw_data_axis=1.000,1.000,0.000_adxl345_bed_100.000_50.500_20.000_t.csv");
  EXPECT_EQ(GetFilename("calibration_data", "n", nullptr, nullptr, nullptr), "/tmp/calibration_data_n.csv");
}

}  // namespace
}  // namespace zelto::extras::resonance_tester
