/*
 * Checks the slip arithmetic with tables of travels and expected verdicts, then the sample history
 * with sequences of good and bad samples. Travel builds the sensor reading that the measurement
 * tests pass through Calibrate and MeasureSlip. The history cases feed Record one sample at a time
 * and compare the answer after every step, so they pin down when a slip is reported as well as
 * whether it is.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/slip_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnod::modules::gcode_player::playback::filament {
namespace {

// Arguments go backward before forward, encoder before extruder, matching index 0 and 1 of the
// travel arrays.
EncoderData Travel(double back, double fwd, double eb, double ef) {
  EncoderData d;
  d.EncoderTravel = {back, fwd};
  d.ExtruderTravel = {eb, ef};
  d.HasFilament = true;
  d.Enabled = true;
  return d;
}

TEST(MeasureSlipTest, Table) {
  struct Case {
    const char* name;
    EncoderData data;
    double calibration;
    double tolerance;
    bool under;
    bool click;
  };
  // With a factor of -1.2, a backward travel of 4.2 becomes a forward one of 5.04, above the 4.98
  // expected of 5. The same 4.2 seen as forward becomes a pull-back of 5.04, which is both a
  // shortfall and a click.
  const Case cases[] = {
      {"within tolerance 30: 3.5 of 5", Travel(0, 3.5, 0, 5), 1, 30, false, false},
      {"short by more than the noise: 3.4 of 5", Travel(0, 3.4, 0, 5), 1, 30, true, false},
      {"the default tolerance lets 0.4 % and the noise through", Travel(0, 9.92, 0, 10), 1, 0.4, false, false},
      {"and no more", Travel(0, 9.90, 0, 10), 1, 0.4, true, false},
      {"a reversed sensor: its backward travel is the forward one", Travel(4.2, 0, 0, 5), -1.2, 0.4, false, false},
      {"a reversed sensor that saw forward travel", Travel(0, 4.2, 0, 5), -1.2, 0.4, true, true},
      {"the calibration scales", Travel(0, 4.17, 0, 5), 1.2, 0.4, false, false},
      {"a click: pulled back while pushed", Travel(0.8, 0.1, 0, 1.0), 1, 0.4, true, true},
      {"a pull-back smaller than three quarters of the push is no click", Travel(0.7, 0.1, 0, 1.0), 1, 0.4, true,
       false},
      {"a retraction is no click", Travel(0.8, 0, 1.0, 0), 1, 0.4, false, false},
      {"nothing moved", Travel(0, 0, 0, 0), 1, 0.4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SlipMeasurement m = MeasureSlip(c.data, c.calibration, c.tolerance);
    EXPECT_EQ(m.under, c.under);
    EXPECT_EQ(m.click, c.click);
    // A sample is good only if neither fault is present, so each row also fixes this flag.
    EXPECT_EQ(m.good, !c.under && !c.click);
  }
}

TEST(MeasureSlipTest, CalibrationExchangesAndScalesBothDirections) {
  // The exchange gives back 2 and fwd 1, and the factor 1.5 then makes them 3 and 1.5.
  const CalibratedTravel t = Calibrate(Travel(1, 2, 0, 0), -1.5);
  EXPECT_DOUBLE_EQ(t.back, 3);
  EXPECT_DOUBLE_EQ(t.fwd, 1.5);
}

TEST(MeasureSlipTest, TheTraceLineWritesEveryFigureInItsShortestForm) {
  const SlipMeasurement m = MeasureSlip(Travel(0, 3.4, 0, 5), 1, 30);
  EXPECT_EQ(m.Trace(),
            "{ \"enc+\": 3.4 , \"enc-\": 0 , \"extr+\": 5 , \"extr-\": 0 , \"linDev\": 3.5 , \"isUnderextrusion\": "
            "true , \"isClick\": false }");
}

TEST(FeedMatchesTest, Table) {
  struct Case {
    double fwd, ef, tolerance;
    bool ok;
  };
  // At 0.2 % of 30 the band is 0.06 either way, 29.94 to 30.06. At 100 % it is 0 to 60, so the
  // zero row is refused by the non-zero rule and not by the band.
  const Case cases[] = {
      {21, 30, 30, true},     {39, 30, 30, true},      {20.9, 30, 30, false}, {39.1, 30, 30, false},
      {30.05, 30, 0.2, true}, {30.07, 30, 0.2, false}, {29.93, 30, 0.2, false},
      {0, 30, 100, false},  // nothing registered is never a feed
      {0, 0, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeedMatches(c.fwd, c.ef, c.tolerance), c.ok) << c.fwd << " of " << c.ef << " at " << c.tolerance;
  }
}

TEST(SampleHistoryTest, TwoBadSamplesAmongTheLastFiveAreASlip) {
  struct Case {
    const char* name;
    std::vector<bool> samples;
    std::vector<bool> slips;
  };
  // In the five-apart case the first bad sample has moved to bit 5 when the sixth arrives, outside
  // the five bits that are counted.
  const Case cases[] = {
      {"one bad sample is never a slip", {true, false, true, true, true}, {false, false, false, false, false}},
      {"the second bad within five", {true, false, true, false}, {false, false, false, true}},
      {"bad samples five apart", {false, true, true, true, true, false}, {false, false, false, false, false, false}},
      {"two in a row", {false, false}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh history per case starts with all bits good, so the first bad sample still leaves
    // four good of five.
    SampleHistory h;
    std::vector<bool> slips;
    for (bool good : c.samples) slips.push_back(h.Record(good));
    EXPECT_EQ(slips, c.slips);
  }
}

TEST(SampleHistoryTest, ResetGivesAllGoodAndForgetsTheClick) {
  SampleHistory h;
  EXPECT_EQ(h.States(), 255);
  h.Record(false);
  h.Record(true);
  // The bad sample was shifted to bit 1 by the good one after it.
  EXPECT_EQ(h.States(), 0b11111101);
  h.SetClick();
  EXPECT_TRUE(h.Click());
  h.Reset();
  EXPECT_EQ(h.States(), 255);
  EXPECT_FALSE(h.Click());
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback::filament
