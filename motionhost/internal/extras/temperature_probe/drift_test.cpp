/*
 * Checks the drift curves first as plain functions (printing, fitting, parsing, crossing), then
 * through the compensation object with a temperature each test sets by hand. DriftTest builds a
 * config text and creates the object from it, with `temp_` as its temperature source. The sampling
 * tests add a tool head that logs its moves with end times and a stream that keeps the client
 * callback. When the code waits for its moves, the logged moves are turned into sensor rows and
 * pushed through that callback, so a whole calibration runs without hardware or real time.
 */
#include "motionhost/internal/extras/temperature_probe/drift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::temperature_probe {
namespace {

// A negative constant takes its sign from the joining operator, so -4 after a quadratic term
// prints as "- 4.000000", and the all-zero curve leaves no blank after "=".
TEST(Polynomial2d, ReadableFormSnapsNearIntegersAndDropsZeroTerms) {
  const std::pair<Polynomial2d, std::string> cases[] = {
      {{3000000, 1.5, -0.000123}, "y(x) = -0.000123x^2 + 1.500000x + 3000000.000000"},
      {{2.0000000001, 0, 0}, "y(x) = 2.000000"},
      {{-4, 0, 1}, "y(x) = 1.000000x^2 - 4.000000"},
      {{0, 0, 0}, "y(x) ="},
  };
  for (const auto& [p, text] : cases) EXPECT_EQ(p.Repr(), text);
  EXPECT_EQ(Polynomial2d(1, -2, 0.5).String(), "1.000000, -2.000000, 0.500000");
}

// Four points for three coefficients make the fit overdetermined, yet they lie exactly on one
// quadratic, so its coefficients must come back up to rounding.
TEST(Polynomial2d, FitRecoversAQuadraticAndRefusesTooFewTemperatures) {
  std::vector<std::pair<double, double>> pts;
  for (double t : {20.0, 30.0, 40.0, 55.0}) pts.emplace_back(t, 3e6 - 50 * t + 0.25 * t * t);
  auto p = FitPolynomial2d(pts);
  ASSERT_TRUE(p.has_value());
  EXPECT_NEAR(p->Coefs()[0], 3e6, 1e-3);
  EXPECT_NEAR(p->Coefs()[1], -50, 1e-6);
  EXPECT_NEAR(p->Coefs()[2], 0.25, 1e-8);
  // Three points but just two distinct temperatures: the system is singular and no curve may be
  // returned.
  EXPECT_FALSE(FitPolynomial2d({{20, 1}, {20, 2}, {30, 3}}).has_value());
}

// The leading newline is part of the accepted form, because the stored text starts each curve on a
// new line. Blanks around the numbers are optional.
TEST(DriftCalibrationText, ParsesLinesOfThreeNumbersAndRejectsOtherShapes) {
  auto ok = ParseDriftCalibration("\n1.0, 2.0, 3.0\n 4,5,6 ");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  // The third number of a line is the coefficient of x squared; the order is A, B, C.
  EXPECT_EQ((*ok)[1].Coefs()[2], 6);
  for (const std::string bad : {"1, 2", "1, 2, 3, 4", "1, 2, 3\n4, 5", ""}) {
    auto r = ParseDriftCalibration(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "Invalid polynomial in drift calibration");
  }
  EXPECT_FALSE(ParseDriftCalibration("1, x, 3").has_value());
}

TEST(DriftCalibrationText, CurvesThatCrossAreNamedByIndexAndTemperature) {
  // Curve 1 rises faster with temperature and meets curve 0 at 40 °C.
  const std::vector<Polynomial2d> polys{{3000000, 0, 0}, {2999600, 10, 0}};
  // Integer temperatures up to 39 are checked here. At 39 curve 1 reads 2999990, still below
  // 3000000, so the fractional end must not be rounded up to 40.
  EXPECT_FALSE(CheckCalibration(polys, 0, 39.9, "temperature_probe p").has_value());
  // At 40 both curves read 3000000. Equality already counts as an overlap, since the curves have
  // to fall strictly with the index.
  EXPECT_EQ(CheckCalibration(polys, 10.7, 60, "temperature_probe p").value_or(""),
            "temperature_probe p: invalid calibration detected, curve at index 1 overlaps previous curve at temp 40C.");
}

class DriftTest : public extras::testing::ModuleFixture {
 protected:
  void SetUp() override { Build("[temperature_probe p]\n"); }
  // Hides the fixture's Build. The compensation keeps a plain Printer pointer, so the old object
  // is dropped before the fixture is built again.
  void Build(const std::string& text) {
    comp_.reset();
    ModuleFixture::Build(text);
  }
  // The lambda reads `temp_` at each call, so a test changes the probe's temperature by assigning
  // the member, even after the object exists.
  common::Result<std::shared_ptr<EddyDriftCompensation>> Make() {
    return EddyDriftCompensation::New(config_->GetSection("temperature_probe p"), [this] { return temp_; });
  }

  double temp_ = 20;
  std::shared_ptr<EddyDriftCompensation> comp_;
};

// The calibration temperature is 20 and the probe is at 40. Curve 0 reads 3499600 at 20 and
// 3499200 at 40, so AdjustFreq has to add 400 Hz wherever the curves apply.
TEST_F(DriftTest, FrequenciesMoveBetweenTemperaturesAlongTheCurves) {
  comp_ = *Make();
  // Near (index 0) to far: each height's frequency falls by 20 Hz per degree.
  comp_->LoadForTest({{3500000, -20, 0}, {3400000, -20, 0}, {3300000, -20, 0}}, 20);
  temp_ = 40;  // the curves read 400 Hz lower than at 20 °C
  EXPECT_NEAR(comp_->AdjustFreq(3499600), 3500000, 1e-6);  // on curve 0
  EXPECT_NEAR(comp_->AdjustFreq(3600000), 3600400, 1e-6);  // beyond curve 0: shifted
  // At 40 °C the neighbours read 3499200 and 3399200, which puts 3449600 at a blend of 0.504. The
  // same blend between 3499600 and 3399600 at 20 °C gives 3450000.
  EXPECT_NEAR(comp_->AdjustFreq(3449600), 3450000, 1e-6);  // between: interpolated
  EXPECT_EQ(comp_->AdjustFreq(3000000), 3000000);           // below every curve
  // The opposite direction: from the calibration temperature to the current one, so 400 Hz are
  // taken off.
  EXPECT_NEAR(comp_->UnadjustFreq(3450000), 3449600, 1e-6);
  EXPECT_NEAR(comp_->AdjustFreq(3449600, 20), 3449600, 1e-6);  // same temperature
  EXPECT_EQ(comp_->GetTemperature(), 40);
  auto cmd = gcode_->CreateGcodeCommand("TEMPERATURE_PROBE_ENABLE", "TEMPERATURE_PROBE_ENABLE ENABLE=0",
                                        {{"ENABLE", "0"}});
  // Once disabled, the frequency passes through untouched, although at 40 °C the same input was
  // moved to 3500000 above.
  ASSERT_TRUE(comp_->SetEnabled(cmd).has_value());
  EXPECT_EQ(comp_->AdjustFreq(3499600), 3499600);
}

TEST_F(DriftTest, StoredCalibrationLoadsValidatesAndEnables) {
  Build("[temperature_probe p]\ncalibration_temp: 25\n"
        "drift_calibration:\n  3500000, -20, 0\n  3400000, -20, 0\n");
  comp_ = *Make();
  EXPECT_TRUE(comp_->IsEnabled());
  EXPECT_EQ(comp_->CalTemp(), 25);
  // The lower limit comes from the last curve, the one with the lowest frequencies, read at 120
  // °C: 3400000 - 2400 = 3397600.
  EXPECT_NEAR(comp_->MinFreq(), 3400000 - 20 * 120, 1e-6);

  // Curves without `calibration_temp` still load, but compensation stays off and a later ENABLE=1
  // is refused with the reason.
  Build("[temperature_probe p]\ndrift_calibration:\n  3500000, -20, 0\n");
  comp_ = *Make();
  EXPECT_FALSE(comp_->IsEnabled());  // no temperature of the height table
  auto on = gcode_->CreateGcodeCommand("TEMPERATURE_PROBE_ENABLE", "", {{"ENABLE", "1"}});
  EXPECT_EQ(comp_->SetEnabled(on).error().Message(),
            "Z Calibration temperature not configured, cannot enable temperature drift compensation");

  Build("[temperature_probe p]\ncalibration_temp: 25\n");
  comp_ = *Make();
  EXPECT_EQ(comp_->SetEnabled(on).error().Message(),
            "No drift calibration configured, cannot enable temperature drift compensation");

  // Crossing curves fail the construction itself, even though compensation could not be enabled
  // here for lack of `calibration_temp`.
  Build("[temperature_probe p]\ndrift_calibration:\n  3000000, 0, 0\n  2999600, 10, 0\n");
  auto crossing = Make();
  ASSERT_FALSE(crossing.has_value());
  EXPECT_EQ(crossing.error().Message(),
            "temperature_probe p: invalid calibration detected, curve at index 1 overlaps previous curve at temp 40C.");
}

TEST_F(DriftTest, FinishingFitsAndStagesThePolynomialsOrRefusesThinData) {
  comp_ = *Make();
  comp_->StartCalibration();
  // The outer index is the height, the inner pairs are (temperature, frequency). Each height lies
  // 100000 Hz below the previous one with the same slope, so the fitted curves cannot cross.
  std::vector<std::vector<std::pair<double, double>>> samples(3);
  for (std::size_t h = 0; h < 3; ++h) {
    for (double t : {20.0, 30.0, 45.0}) samples[h].emplace_back(t, 3500000 - 100000.0 * h - 20 * t);
  }
  auto thin = samples;
  // One height with two samples is enough to refuse the whole calibration, because a quadratic
  // needs three.
  thin[2].pop_back();
  comp_->SetCalibrationSamples(thin);
  EXPECT_EQ(comp_->FinishCalibration(true).error().Message(), "calibration error, not enough samples");
  comp_->SetCalibrationSamples(samples);
  ASSERT_TRUE(comp_->FinishCalibration(true).has_value());
  ASSERT_FALSE(output_.empty());
  // The reported number follows the sample sets handed in, three here, and not `kDriftHeights`.
  EXPECT_EQ(output_.back(),
            "// temperature_probe p: generated 3 2D polynomials\n// The SAVE_CONFIG command will update the printer "
            "config file and restart the printer.");
  // A finished calibration is gone: a second finish has nothing to fit.
  EXPECT_EQ(comp_->FinishCalibration(true).error().Message(), "calibration error, not enough samples");
}

TEST_F(DriftTest, CollectorFillsWindowsAndLeavesAfterTheLastHeight) {
  comp_ = *Make();
  comp_->ResetHeightSamples();
  // A row is time, frequency, height. The collector stores the last two, so the row at 1.05
  // becomes the pair {10, 1.5}.
  auto row = [](double t, double f) { return value::Value(value::List{value::Value(t), value::Value(f), value::Value(1.5)}); };
  // No window yet: stays registered, records nothing.
  EXPECT_TRUE(comp_->AddSensorMessage(value::Map{{"data", value::List{row(0.5, 1)}}}));
  // Window i spans 1.0 + i to 1.1 + i seconds, with gaps between them in which rows must be
  // dropped.
  for (int i = 0; i < kDriftHeights; ++i) comp_->AddWindow({i, 1.0 + i, 1.1 + i});
  temp_ = 33;
  // The row at 0.9 comes before window 0, the one at 1.05 falls into it, and the one-element row
  // is skipped. 2.05 is past window 0, so the collector moves on and files it, with 2.06, under
  // height 1.
  EXPECT_TRUE(comp_->AddSensorMessage(
      value::Map{{"data", value::List{row(0.9, 5), row(1.05, 10), value::Value(value::List{value::Value(1.06)}),
                                      row(2.05, 20), row(2.06, 22)}}}));
  EXPECT_EQ(comp_->HeightSamples()[0], (std::vector<std::pair<double, double>>{{10, 1.5}}));
  EXPECT_EQ(comp_->HeightSamples()[1].size(), 2u);
  // Past the last window: the collector leaves.
  EXPECT_FALSE(comp_->AddSensorMessage(value::Map{{"data", value::List{row(8.05, 80), row(9.5, 1)}}}));
  // The row at 8.05 passes over windows 1 to 6, which end at 7.1 or earlier, and lands in window
  // 7. The row at 9.5 is past window 8 and empties the queue.
  EXPECT_EQ(comp_->HeightSamples()[7].size(), 1u);
  EXPECT_FALSE(comp_->WindowsPending());
}

// A tool head that moves at once: each move ends 0.5 s after the previous one.
class InstantToolhead final : public configfile::PrinterObject, public probe_eddy_current::EddyToolhead {
 public:
  std::vector<double> pos{10, 20, 1};
  double last_move_time = 1;
  std::vector<std::pair<double, double>> moves;  // end time, Z
  std::function<void()> on_wait;
  std::vector<double> GetPosition() override { return pos; }
  // An axis without a value keeps its position, but each call is logged with its end time, even if
  // Z did not change.
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double) override {
    for (std::size_t i = 0; i < coord.size() && i < pos.size(); ++i) {
      if (coord[i]) pos[i] = *coord[i];
    }
    last_move_time += 0.5;
    moves.emplace_back(last_move_time, pos[2]);
    return common::Ok();
  }
  double GetLastMoveTime() override { return last_move_time; }
  // Moves the clock on without logging a move, so the replayed height stays the same through a
  // dwell.
  common::Status Dwell(double d) override {
    last_move_time += d;
    return common::Ok();
  }
  // The hook stands in for the time spent moving: the sensor rows are delivered from here, inside
  // the sampling call.
  void WaitMoves() override {
    if (on_wait) on_wait();
  }
  void FlushStepGeneration() override {}
  void RegisterLookaheadCallback(std::function<void(double)> cb) override { cb(last_move_time); }
  common::Result<std::vector<double>> PositionAt(double) override { return pos; }
  std::vector<double> KinematicPosition() override { return pos; }
  std::string HomedAxes() override { return "xyz"; }
  std::string ExtruderName() override { return "extruder"; }
};

class FakeStream final : public configfile::PrinterObject, public probe_eddy_current::StreamOwner {
 public:
  // Keeps the callback and sends nothing by itself; a test without a delivery hook therefore has a
  // silent sensor.
  common::Status AddClient(bulk_sensor::ClientCallback c) override {
    cb = std::move(c);
    return common::Ok();
  }
  bulk_sensor::ClientCallback cb;
};

class DriftSamplingTest : public DriftTest {
 protected:
  void SetUp() override {
    ModuleFixture::Build("[temperature_probe p]\nmax_validation_temp: 50\n", true);
    ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
    ASSERT_TRUE(printer_->AddObject("probe_eddy_current p", stream_).has_value());
    comp_ = *Make();
  }
  // The stream as the sensor would deliver it once the moves are done: a sample every
  // 10 ms whose frequency falls with the height and with the temperature.
  void Deliver() {
    // The rows are built when the wait begins, not when the hook is set, so they cover the moves
    // logged up to then.
    toolhead_->on_wait = [this] {
      value::List rows;
      std::size_t m = 0;
      double z = toolhead_->moves.front().second;
      // Runs 0.5 s beyond the last move time, so that rows later than the last window reach the
      // client and make it leave. The move log is kept between temperatures; replayed older rows
      // lie before the new windows.
      for (double t = toolhead_->moves.front().first; t < toolhead_->last_move_time + 0.5; t += 0.01) {
        while (m < toolhead_->moves.size() && toolhead_->moves[m].first <= t) z = toolhead_->moves[m++].second;
        const double f = 3000000 - 10000 * z - 50 * temp_;
        rows.push_back(value::Value(value::List{value::Value(t), value::Value(f), value::Value(z)}));
      }
      EXPECT_FALSE(stream_->cb(value::Map{{"data", std::move(rows)}}));  // the last window ends it
    };
  }

  std::shared_ptr<InstantToolhead> toolhead_ = std::make_shared<InstantToolhead>();
  std::shared_ptr<FakeStream> stream_ = std::make_shared<FakeStream>();
};

TEST_F(DriftSamplingTest, NineHeightsAtThreeTemperaturesBecomeStoredCurves) {
  Deliver();
  comp_->StartCalibration();
  for (double t : {20.0, 30.0, 40.0}) {
    temp_ = t;
    std::optional<common::Result<double>> got;
    InReactor([&] { got = comp_->CollectSample(0.0, 1.0, 5, 5); });
    ASSERT_TRUE(got && got->has_value()) << (got ? got->error().Message() : "no result");
    EXPECT_EQ(**got, t);
    for (int i = 0; i < kDriftHeights; ++i) EXPECT_FALSE(comp_->HeightSamples()[static_cast<std::size_t>(i)].empty()) << i;
  }
  // Heights 0.05 mm, 0.55 mm, ... above the tool's zero.
  EXPECT_NEAR(comp_->HeightSamples()[1].front().second, 1.55, 1e-9);
  ASSERT_TRUE(comp_->FinishCalibration(true).has_value());
  const std::string stored = Staged("temperature_probe p", "drift_calibration");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), '\n'), kDriftHeights) << stored;
  // Height 0 is at Z 1.05, so its constant is 3000000 - 10500 = 2989500, and the slope is the
  // simulated -50 Hz per degree.
  EXPECT_EQ(stored.substr(0, 22), "\n2989500.000000, -50.0");
  // The lowest sampled temperature is staged along with the curves.
  EXPECT_EQ(Staged("temperature_probe p", "drift_calibration_min_temp"), "20.000000");
}

TEST_F(DriftSamplingTest, ASilentSensorEndsTheSamplingWithAnOutage) {
  std::optional<common::Result<double>> got;
  // No delivery hook is set, so no row arrives. The call has to come back with an error instead of
  // waiting for windows that are never filled.
  InReactor([&] { got = comp_->CollectSample(0.0, 1.0, 5, 5); });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().Message(), "probe_eddy_current sensor outage");
}

}  // namespace
}  // namespace zelto::extras::temperature_probe
