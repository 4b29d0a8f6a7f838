/*
 * Checks the conversion tables at three levels: the built-in rows, the interpolation in both
 * directions, and the two converters built from a config section. Expected values are worked out
 * by hand from the table formulas and the divider equation, so a changed coefficient or default
 * pull-up shows up here. The converter tests need no printer, only a parsed config text.
 */
#include "motionhost/internal/extras/adc_temperature/interpolate.h"

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/fileconfig.h"

namespace zelto::adc_temperature {
namespace {

// Searches the voltage list, then the resistance list. The pointer refers to a static table, so it
// stays valid after the call; an unknown name gives null.
const Samples* Table(const std::string& name) {
  for (const auto* list : {&DefaultVoltageSensors(), &DefaultResistanceSensors()}) {
    for (const DefaultSensor& s : *list) {
      if (s.Name == name) return &s.Samples;
    }
  }
  return nullptr;
}

TEST(BuiltinTables, PlatinumRowsFollowCallendarVanDusen) {
  struct Row {
    const char* type;
    std::size_t row;
    double value;
  };
  // Row 10 is 100 degrees and row 49 is 490. The last PT1000 value is 1000 * (1 + 1.915067 -
  // 0.13865775), and PT500 is half of PT1000 at the same row.
  for (const Row& r : {Row{"PT1000", 10, 1385.055}, Row{"PT500", 10, 692.5275}, Row{"PT1000", 49, 2776.40925},
                       Row{"PT100 INA826", 10, 1.525893}}) {
    const Samples* t = Table(r.type);
    ASSERT_NE(t, nullptr) << r.type;
    ASSERT_EQ(t->size(), 50u) << r.type;
    EXPECT_EQ((*t)[r.row].first, r.row * 10.) << r.type;
    EXPECT_NEAR((*t)[r.row].second, r.value, 1e-6) << r.type;
  }
  std::vector<std::string> names;
  for (const auto& s : DefaultVoltageSensors()) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"AD595", "AD597", "AD8494", "AD8495", "AD8496", "AD8497", "PT100 INA826"}));
  EXPECT_EQ(Table("AD595")->size(), 29u);
  EXPECT_EQ(Table("AD8495")->size(), 84u);
}

TEST(LinearInterpolate, SortsExtrapolatesAndTakesTheNextSegmentAtAnEnd) {
  auto li = LinearInterpolate::New({{2., 20.}, {0., 0.}, {1., 5.}});
  ASSERT_TRUE(li.has_value());
  struct Case {
    double key, value;
  };
  for (const Case& c : {Case{0.5, 2.5}, Case{1., 5.}, Case{1.5, 12.5}, Case{-1., -5.}, Case{3., 35.}}) {
    EXPECT_DOUBLE_EQ(li->Interpolate(c.key), c.value) << c.key;
  }
  EXPECT_DOUBLE_EQ(li->ReverseInterpolate(12.5), 1.5);
  // Falling table: the first segment whose end value is at or below the value.
  auto falling = LinearInterpolate::New({{0., 100.}, {10., 50.}, {20., 40.}});
  ASSERT_TRUE(falling.has_value());
  EXPECT_DOUBLE_EQ(falling->ReverseInterpolate(75.), 5.);
  EXPECT_DOUBLE_EQ(falling->ReverseInterpolate(45.), 15.);
  EXPECT_DOUBLE_EQ(falling->ReverseInterpolate(30.), 30.);  // beyond the end: the last segment
}

TEST(LinearInterpolate, CollinearSamplesMergeIntoOneSegmentThroughEverySample) {
  auto li = LinearInterpolate::New({{0., 0.}, {1., 1.}, {2., 2.}, {3., 5.}});
  ASSERT_TRUE(li.has_value());
  // The first three samples share the line k, so key 1 disappears as a segment end and only 2 and
  // 3 remain before the sentinel.
  EXPECT_EQ(li->Keys(), (std::vector<double>{2., 3., 9999999999999.0}));
  for (double k : {0., 1., 2., 3.}) EXPECT_DOUBLE_EQ(li->Interpolate(k), k < 3. ? k : 5.) << k;
}

TEST(LinearInterpolate, RefusesTablesThatCannotConvert) {
  EXPECT_EQ(LinearInterpolate::New({{1., 2.}, {1., 3.}}).error().Message(), "duplicate value");
  EXPECT_EQ(LinearInterpolate::New({{1., 2.}}).error().Message(), "need at least two samples");
  EXPECT_EQ(LinearInterpolate::New({}).error().Message(), "need at least two samples");
}

// Hands the parsed file back through `keep`, so the test holds it while the wrapper is in use. The
// text must contain the section [temperature_sensor s].
configfile::ConfigWrapper Section(const std::string& text, std::shared_ptr<configfile::FileConfig>& keep) {
  keep = std::make_shared<configfile::FileConfig>(*configfile::BuildFileConfig(text, "t.cfg"));
  return configfile::ConfigWrapper(nullptr, keep, nullptr, "temperature_sensor s");
}

TEST(Converters, ResistanceAndVoltageTables) {
  std::shared_ptr<configfile::FileConfig> keep;
  auto pt = LinearResistance::New(Section("[temperature_sensor s]\n", keep), *Table("PT1000"));
  ASSERT_TRUE(pt.has_value());
  // The section sets no pull-up, so the default 4700 applies: 4700 + 1385.055 = 6085.055.
  EXPECT_NEAR((*pt)->CalcTemp(1385.055 / 6085.055), 100., 1e-9);
  EXPECT_NEAR((*pt)->CalcADC(100.), 1385.055 / 6085.055, 1e-12);
  // Switched to PT500: the next reading uses the new table; a bad table leaves it.
  ASSERT_TRUE((*pt)->SetSamples(*Table("PT500")).has_value());
  EXPECT_NEAR((*pt)->CalcTemp(692.5275 / (4700. + 692.5275)), 100., 1e-9);
  // One sample is too few for a table, so PT500 must still be in force for the next reading.
  EXPECT_FALSE((*pt)->SetSamples({{0., 500.}}).has_value());
  EXPECT_NEAR((*pt)->CalcTemp(692.5275 / (4700. + 692.5275)), 100., 1e-9);

  // At 3.3 V full scale, the sample at 3.3 V maps to adc 1.0, which is still accepted, and adc 0.5
  // to 1.65.
  auto volts = LinearVoltage::New(Section("[temperature_sensor s]\nadc_voltage: 3.3\n", keep), {{0., 0.}, {3.3, 3.3}});
  ASSERT_TRUE(volts.has_value());
  EXPECT_NEAR((*volts)->CalcTemp(0.5), 1.65, 1e-12);
  auto one = LinearVoltage::New(Section("[temperature_sensor s]\n", keep), {{0., 0.}});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(), "adc_temperature need at least two samples in heater temperature_sensor s");
}

}  // namespace
}  // namespace zelto::adc_temperature
