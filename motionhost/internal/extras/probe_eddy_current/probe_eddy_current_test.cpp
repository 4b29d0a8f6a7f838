#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/probe_eddy_current/calibration.h"
#include "motionhost/internal/extras/probe_eddy_current/eddy_probe.h"
#include "motionhost/internal/extras/probe_eddy_current/sessions.h"
#include "motionhost/internal/extras/probe_eddy_current/tap.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::probe_eddy_current {
namespace {

// A drift that moves every frequency by a fixed amount per degree away from 20 °C.
class LinearDrift final : public DriftCompensation {
 public:
  double temp = 20;
  // The two adjustments are exact inverses at the same temperature. At 30 degrees a reading of
  // 3451000 Hz is corrected to 3450000 Hz; without a given temperature the current one is used.
  double AdjustFreq(double f, std::optional<double> t) override { return f - 100 * ((t ? *t : temp) - 20); }
  double UnadjustFreq(double f, std::optional<double> t) override { return f + 100 * ((t ? *t : temp) - 20); }
  double GetTemperature() override { return temp; }
  void NoteZCalibrationFinish() override {}
  void NoteZCalibrationStart() override {}
};

// Heights 0.5, 1, 2 mm at falling frequencies.
std::shared_ptr<EddyCalibration> Table() {
  // The pairs are passed out of order on purpose, so lookups work only if the table sorts them.
  // The slope differs between the two spans, 200000 Hz/mm below 1 mm and 100000 above, so
  // interpolating in the wrong span shows.
  return EddyCalibration::FromPairs(nullptr, {{2.0, 3300000}, {0.5, 3500000}, {1.0, 3400000}});
}

TEST(EddyCalibrationText, ParsesPairsAndNamesThePartThatFails) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::size_t pairs;
  };
  const Case cases[] = {
      {"\n2.000000:3300000.000,1.000000:3400000.000,0.500000:3500000.000", "", 3},
      {" 1 : 2 ,\n 3:4", "", 2},
      {"1:2,", "Unable to parse calibration ''", 0},
      {"1:2, 3-4", "Unable to parse calibration ' 3-4'", 0},
      {"1:x", "Unable to parse calibration '1:x'", 0},
      {"1:2:3", "Unable to parse calibration '1:2:3'", 0},
  };
  // The failing cases show that a trailing comma counts as one more, empty pair, and that the
  // error quotes the failing part with its leading blank, while blanks and line breaks around
  // valid numbers are accepted.
  for (const auto& c : cases) {
    auto r = ParseCalibration(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->size(), c.pairs) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(EddyCalibrationText, StoredFormBreaksLinesEveryThirdPairAndReadsBack) {
  std::vector<CalibrationPair> pairs;
  // The odd half hertz in the step makes the decimals matter: the fourth pair is 3500000 - 3001.5
  // = 3496998.500.
  for (int i = 0; i < 7; ++i) pairs.push_back({0.1 * i + 0.05, 3500000.0 - 1000.5 * i});
  const std::string text = FormatCalibration(pairs);
  EXPECT_EQ(text.substr(0, 31), "\n0.050000:3500000.000,0.150000:");
  // Seven pairs in rows of three make rows of 3, 3 and 1, and each row begins with a line break,
  // the first included.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.back(), ',');
  // The fourth pair opens the second row, so its line break follows the comma of the third.
  EXPECT_NE(text.find(",\n0.350000:3496998.500,"), std::string::npos);
  auto back = ParseCalibration(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The tolerances are the rounding of the stored form: six decimals for heights and three for
    // frequencies.
    EXPECT_NEAR((*back)[i].height, pairs[i].height, 1e-6);
    EXPECT_NEAR((*back)[i].freq, pairs[i].freq, 1e-3);
  }
}

TEST(EddyCalibrationTable, InterpolatesInsideAndMarksOutside) {
  auto cal = Table();
  const std::pair<double, double> cases[] = {
      {3500000, kTooClose},  // at the highest frequency: closer than the table reaches
      {3600000, kTooClose}, {3299999, kTooFar}, {3300000, 2.0}, {3450000, 0.75}, {3350000, 1.5},
  };
  // The low end of the frequency range is part of the table and the high end is not: 3300000 gives
  // 2.0, but 3500000 already counts as too close. Inside, 3450000 lies halfway between 0.5 and 1
  // mm and gives 0.75.
  for (const auto& [f, z] : cases) EXPECT_NEAR(cal->FreqToHeight(f), z, 1e-9) << f;
  EXPECT_NEAR(*cal->HeightToFreq(0.75), 3450000, 1e-6);
  EXPECT_NEAR(*cal->HeightToFreq(0.5), 3500000, 1e-6);
  // The opposite direction excludes the other end: the lowest height, 0.5, converts, while 2.0,
  // the greatest height in the table, is refused like the heights beyond it.
  for (double h : {0.4, 2.0, 3.0}) {
    auto r = cal->HeightToFreq(h);
    ASSERT_FALSE(r.has_value()) << h;
    EXPECT_EQ(r.error().Message(), "Invalid probe_eddy_current height");
  }
  // Two entries do not count as a calibrated table, three do.
  EXPECT_FALSE(EddyCalibration::FromPairs(nullptr, {{1, 2}, {2, 1}})->VerifyCalibrated().has_value());
  EXPECT_TRUE(cal->VerifyCalibrated().has_value());
}

TEST(EddyCalibrationTable, DriftCorrectsHeightsTheTriggerAndProbeResults) {
  auto cal = Table();
  auto drift = std::make_shared<LinearDrift>();
  drift->temp = 30;  // every reading is 1000 Hz high
  cal->RegisterDriftCompensation(drift);
  // The stream: the corrected frequency's height, the measured frequency kept, rows
  // that cannot be read left alone.
  value::List samples{value::Value(value::List{value::Value(1.0), value::Value(3451000.0), value::Value(999.9)}),
                      value::Value(value::List{value::Value(2.0)}), value::Value("x")};
  // The samples are changed in place. The corrected frequency is 3450000, so the 999.9 in the
  // height column is replaced by 0.75.
  cal->ApplyCalibration(samples);
  const auto& row = samples[0].AsList();
  EXPECT_EQ(row[1].AsNumber(), 3451000.0);
  EXPECT_NEAR(row[2].AsNumber(), 0.75, 1e-9);
  EXPECT_EQ(samples[1].AsList().size(), 1u);
  // The descend threshold: the frequency the probe shows at this temperature.
  EXPECT_NEAR(*cal->HeightToFreq(0.75), 3451000, 1e-6);
  // A probe result: the bed height comes from the corrected frequency too.
  std::vector<EddySample> window{{1.0, 3450500, 0}, {1.1, 3451500, 0}};
  // The window averages to 3451000 Hz, which the drift corrects to 3450000 Hz or 0.75 mm. The head
  // stands at Z 5, so the bed is at 4.25, and X is the head's 10 plus the offset of 1.
  auto res = ProbeResultsFromAvg(window, {10, 20, 5}, *cal, {1, 2, 0});
  ASSERT_TRUE(res.has_value());
  EXPECT_NEAR(res->BedZ, 5 - 0.75, 1e-9);
  EXPECT_EQ(res->BedX, 11);
  EXPECT_EQ(ProbeResultsFromAvg({}, {0, 0, 0}, *cal, {0, 0, 0}).error().Message(),
            "Unable to obtain probe_eddy_current sensor readings");
  // Even after the correction by 1000 Hz this reading lies above the table's highest frequency.
  EXPECT_EQ(ProbeResultsFromAvg({{1, 4e6, 0}}, {0, 0, 0}, *cal, {0, 0, 0}).error().Message(),
            "probe_eddy_current sensor not in valid range");
}

// Builds an ideal falling curve, 2000 Hz lower every 0.04 mm with 40 samples per height. The keys
// are computed as 0.04 * i, and a test that edits a height has to use the same expression to hit
// the same double.
std::map<double, FreqStats> Falling(int n, double noise) {
  std::map<double, FreqStats> data;
  for (int i = 0; i < n; ++i) data[0.04 * i] = {3500000.0 - 2000.0 * i, noise, 40};
  return data;
}

TEST(EddyHeightCalibration, ValidationKeepsThePointsBeforeTheFirstBadStep) {
  std::vector<std::string> out;
  auto respond = [&](const std::string& m) { out.push_back(m); };
  auto data = Falling(30, 10);
  data[0.04 * 26].freq = data[0.04 * 25].freq + 5;  // rises between 1.00 and 1.04
  auto points = ValidateCalibrationData(data, respond);
  // The points 0 to 25 stand; those above the rise are lost too, although their frequencies fall
  // again.
  ASSERT_EQ(points.size(), 26u);
  EXPECT_NEAR(points.back().pos, 1.0, 1e-9);
  EXPECT_EQ(out[0], "Frequency stops decreasing at step 1.040");
  // The first point has no step below it, so it adds no noise in mm.
  EXPECT_EQ(out[1], "probe_eddy_current: noise 0.000192mm, MAD_Hz=10.000 in 1040 queries\n");
  EXPECT_EQ(out[2], "Total frequency range: 50000.000 Hz\n");
  // The first point at or above the mark 0.25 is the one at 0.28.
  EXPECT_EQ(out[3], "z: 0.280 # noise 0.000200mm, MAD_Hz=10.000\n");
  EXPECT_EQ(out[5], "z: 1.000 # noise 0.000200mm, MAD_Hz=10.000\n");
  // One line for the stop, two for the summary and three for the marks 0.25, 0.5 and 1.0.
  EXPECT_EQ(out.size(), 6u);  // no point reaches 2 mm

  // A coil out of range reads one frequency at every height, without noise: only the
  // first point stands, too few for a calibration, and no noise is NaN.
  out.clear();
  std::map<double, FreqStats> flat;
  for (int i = 0; i < 101; ++i) flat[0.04 * i] = {3000000.0, 0, 40};
  points = ValidateCalibrationData(flat, respond);
  EXPECT_EQ(points.size(), 1u);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], "Frequency stops decreasing at step 0.040");
  for (const auto& line : out) EXPECT_EQ(line.find("nan"), std::string::npos) << line;

  out.clear();
  // The second height fails: two deviations of 900 combine to 1272.8, and 2.5 times that is 3182,
  // more than the 2000 Hz between the heights. The first is compared with the high starting value
  // and passes.
  points = ValidateCalibrationData(Falling(10, 900), respond);
  EXPECT_EQ(points.size(), 1u);
  EXPECT_EQ(out[0], "Frequency too noisy at step 0.000 -> 0.040");
  EXPECT_EQ(out[1], "Frequency diff: 2000.000, MAD_Hz: 900.000 -> MAD_Hz: 900.000");
}

TEST(EddyHeightCalibration, SamplesFallIntoTheirWindowsAndStatsUseTheMedianDeviation) {
  const std::vector<CalTime> times{{1.0, 1.1, 0.0}, {2.0, 2.1, 0.04}};
  const std::vector<std::vector<EddySample>> msgs{
      {{0.9, 1, 0}, {1.0, 10, 0}, {1.05, 12, 0}}, {{1.1, 17, 0}, {1.5, 99, 0}, {2.05, 20, 0}}, {{2.2, 50, 0}}};
  // The samples at 1.0 and 1.1 sit exactly on the edges of the first window and count. Those at
  // 0.9 and 1.5 lie outside both windows, and the one at 2.2 comes after the last window and ends
  // the sorting.
  auto meas = SortIntoWindows(msgs, times);
  ASSERT_EQ(meas.size(), 2u);
  EXPECT_EQ(meas[0.0], (std::vector<double>{10, 12, 17}));
  EXPECT_EQ(meas[0.04], (std::vector<double>{20}));
  auto stats = CalcFreqs(meas);
  EXPECT_NEAR(stats[0.0].freq, 13, 1e-12);
  EXPECT_NEAR(stats[0.0].mad, 3, 1e-12);  // deviations 3, 1, 4
  EXPECT_EQ(stats[0.0].count, 3);
}

// A stream that never delivers while the board's clock runs on.
class SilentSource final : public SampleSource {
 public:
  explicit SilentSource(reactor::Reactor* r) : reactor_(r) {}
  common::Status AddClient(bulk_sensor::ClientCallback cb) override {
    // The callback is stored and not called, so a pull waiting on this source gets no batch.
    cb_ = std::move(cb);
    return common::Ok();
  }
  // Returns the reactor's time as print time, so the clock passes the end of a requested window
  // although no sample arrives.
  double EstimatedPrintTime(double eventtime) override { return eventtime; }
  bool IsFileOutput() override { return false; }
  bulk_sensor::ClientCallback cb_;

 private:
  reactor::Reactor* reactor_;
};

TEST(EddyGatherSamples, ASilentSensorEndsThePullWithAnOutage) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto source = std::make_shared<SilentSource>(reactor.get());
  // Stays empty if the callback below does not run, which the checks after the loop tell apart
  // from a pull that failed.
  std::optional<common::Result<std::vector<ProbeResult>>> result;
  // The pull waits for samples, so it runs inside a reactor callback. Ending the reactor from
  // there is what lets Run return.
  reactor->RegisterCallback([&](double now) {
    auto g = EddyGatherSamples::New(&printer, source);
    EXPECT_TRUE(g.has_value());
    (*g)->AddProbeRequest([](const std::vector<EddySample>&) { return common::Result<ProbeResult>(ProbeResult()); },
                          now, now + 0.1);
    result = (*g)->PullProbed();
    reactor->End();
    return value::Value();
  });
  ASSERT_TRUE(reactor->Run().has_value());
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Message(), "probe_eddy_current sensor outage");
}

TEST(EddyGatherSamples, AnsweredWindowsComeBackInOrder) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto source = std::make_shared<SilentSource>(reactor.get());
  auto g = *EddyGatherSamples::New(&printer, source);
  // Carries the mean frequency out in the field for the bed height, so the test can tell from a
  // result which samples its window received.
  auto mean = [](const std::vector<EddySample>& s) -> common::Result<ProbeResult> {
    double sum = 0;
    for (const auto& x : s) sum += x.freq;
    return ProbeResult(0, 0, sum / static_cast<double>(s.size()), 0, 0, 0);
  };
  g->AddProbeRequest(mean, 1.0, 1.2);
  g->AddProbeRequest(mean, 2.0, 2.2);
  auto row = [](double t, double f) { return value::Value(value::List{value::Value(t), value::Value(f), value::Value(0.0)}); };
  // The sample at 1.3 lies past the window's end and shows that the window is complete. It must
  // not enter the mean, which is (10 + 20) / 2 = 15.
  EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(1.0, 10), row(1.1, 20), row(1.3, 99)}}}));
  EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(2.0, 40), row(2.3, 99)}}}));
  std::optional<common::Result<std::vector<ProbeResult>>> result;
  reactor->RegisterCallback([&](double) {
    result = g->PullProbed();
    reactor->End();
    return value::Value();
  });
  ASSERT_TRUE(reactor->Run().has_value());
  ASSERT_TRUE(result->has_value());
  ASSERT_EQ((*result)->size(), 2u);
  EXPECT_EQ((**result)[0].BedZ, 15);
  EXPECT_EQ((**result)[1].BedZ, 40);
  g->Finish();
  // After Finish the next batch is answered with false, the reply by which a client leaves the
  // stream.
  EXPECT_FALSE(g->AddSensorMessage(value::Map{{"data", value::List{}}}));
}

// Batches no request needs are dropped after a few seconds, except while a probing
// move holds them: its window follows a trigger that is known only once the move has
// ended, which a lost trigger report puts off to the move's full end.
TEST(EddyGatherSamples, AProbingMoveKeepsItsBatchesUntilItsWindowIsAsked) {
  auto row = [](double t, double f) { return value::Value(value::List{value::Value(t), value::Value(f), value::Value(0.0)}); };
  // The same sequence runs with and without a hold, so that the difference in kept batches can
  // come from nothing else.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held);
    auto reactor = reactor::Reactor::New();
    printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
    auto g = *EddyGatherSamples::New(&printer, std::make_shared<SilentSource>(reactor.get()));
    if (held) g->HoldFrom(1.0);
    EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(1.0, 10), row(1.1, 20), row(1.2, 30)}}}));
    // This batch is about eight seconds younger than the first, which makes the first one old
    // enough to be dropped unless it is held.
    EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(9.0, 99), row(9.1, 99)}}}));
    EXPECT_EQ(g->KeptMessages(), held ? 2u : 1u);
    std::vector<EddySample> got;
    // Both batches have already arrived, so the request is answered at once, without a pull. Of
    // the first batch only the sample at 1.1 lies between 1.05 and 1.15.
    g->AddProbeRequest(
        [&](const std::vector<EddySample>& s) -> common::Result<ProbeResult> {
          got = s;
          return ProbeResult();
        },
        1.05, 1.15);
    EXPECT_EQ(got.size(), held ? 1u : 0u);
    // The request ended the hold: what follows is pruned again.
    EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(20.0, 99)}}}));
    EXPECT_EQ(g->KeptMessages(), 1u);
  }
}

// A window whose analysis fails ends the pull with that error, whole and as raised
// (the catalogue knows it by its format), though the list that held it is emptied.
TEST(EddyGatherSamples, AFailedWindowEndsThePullWithItsOwnError) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto source = std::make_shared<SilentSource>(reactor.get());
  auto g = *EddyGatherSamples::New(&printer, source);
  auto ok = [](const std::vector<EddySample>&) -> common::Result<ProbeResult> { return ProbeResult(); };
  auto out_of_range = [](const std::vector<EddySample>&) -> common::Result<ProbeResult> {
    return common::Fail(errors::NewCommandError("probe_eddy_current sensor not in valid range"));
  };
  // The first window succeeds and the second fails, so the pull must return the failure instead of
  // the result it already has.
  g->AddProbeRequest(ok, 1.0, 1.2);
  g->AddProbeRequest(out_of_range, 2.0, 2.2);
  auto row = [](double t, double f) { return value::Value(value::List{value::Value(t), value::Value(f), value::Value(0.0)}); };
  EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(1.0, 10), row(1.3, 10)}}}));
  EXPECT_TRUE(g->AddSensorMessage(value::Map{{"data", value::List{row(2.0, 40), row(2.3, 99)}}}));
  std::optional<common::Result<std::vector<ProbeResult>>> result;
  reactor->RegisterCallback([&](double) {
    result = g->PullProbed();
    reactor->End();
    return value::Value();
  });
  ASSERT_TRUE(reactor->Run().has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().Message(), "probe_eddy_current sensor not in valid range");
  // The format is checked apart from the message, since an error rebuilt from its text could keep
  // the message and lose the format and the kind.
  EXPECT_EQ(result->error().Format(), "probe_eddy_current sensor not in valid range");
  EXPECT_TRUE(result->error().Is(errors::kCommandError));
}

// The tool head as a clock and a record of its moves: print time runs on with its dwells
// and moves, and the position at a print time is that time on X.
class ScanToolhead final : public configfile::PrinterObject, public EddyToolhead {
 public:
  // The single clock of the scan test: this class advances it, and FollowingSource reads it to
  // decide how far to send samples.
  double t = 0;
  std::vector<std::vector<std::optional<double>>> moves;
  std::vector<double> GetPosition() override { return {t, 5, 2, 0}; }
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double) override {
    // Records the target and charges a fixed 0.1 s, whatever the distance or speed.
    moves.push_back(coord);
    t += 0.1;
    return common::Ok();
  }
  double GetLastMoveTime() override { return t; }
  common::Status Dwell(double delay) override {
    t += delay;
    return common::Ok();
  }
  void WaitMoves() override {}
  void FlushStepGeneration() override {}
  void RegisterLookaheadCallback(std::function<void(double)>) override {}
  // Because X equals the time asked for, the X of a later move reveals which moment the scan
  // wanted to revisit.
  common::Result<std::vector<double>> PositionAt(double print_time) override {
    return std::vector<double>{print_time, 5, 2};
  }
  std::vector<double> KinematicPosition() override { return {t, 5, 2}; }
  std::string HomedAxes() override { return "xyz"; }
  std::string ExtruderName() override { return ""; }
};

// A stream that keeps up with the tool head's print time, one sample every 5 ms at
// `freq`, and loses the samples of the span `gap` on the line.
class FollowingSource final : public SampleSource {
 public:
  // Keeps a plain pointer, so the tool head has to outlive the source.
  explicit FollowingSource(ScanToolhead* th) : th_(th) {}
  common::Status AddClient(bulk_sensor::ClientCallback cb) override {
    cb_ = std::move(cb);
    return common::Ok();
  }
  double EstimatedPrintTime(double) override { return th_->t; }
  bool IsFileOutput() override { return false; }
  void Feed() {
    value::List rows;
    // Sends samples up to 50 ms beyond the tool head's time. The position in the stream is kept
    // between calls, so no sample is sent twice.
    for (; fed_ <= th_->t + 0.05; fed_ += 0.005) {
      // The clock still advances over a lost sample, so what falls into the gap is gone for good
      // and is not sent later.
      if (fed_ >= gap.first && fed_ <= gap.second) continue;
      rows.push_back(value::Value(value::List{value::Value(fed_), value::Value(freq), value::Value(0.0)}));
    }
    if (cb_ && !rows.empty()) cb_(value::Map{{"data", std::move(rows)}});
  }
  double freq = 3400000;
  // The default span lies before time zero, where no sample is taken, so nothing is lost until a
  // test sets it.
  std::pair<double, double> gap{-1, -1};

 private:
  ScanToolhead* th_;
  bulk_sensor::ClientCallback cb_;
  double fed_ = 0;
};

// A scan whose pull failed is followed by one whose only window is lost on the line: the
// tool head goes back over that point and its height is measured, not left as the empty
// placeholder of the lost window.
TEST(EddyScanningProbe, ALostWindowAfterAFailedScanIsMeasuredAgain) {
  auto reactor = reactor::Reactor::New();
  printer::Printer printer(reactor.get(), nullptr, std::make_shared<value::Map>());
  auto th = std::make_shared<ScanToolhead>();
  // The tool head has to be in the printer before the scan runs, because it is found there by
  // name.
  ASSERT_TRUE(printer.AddObject("toolhead", th).has_value());
  auto source = std::make_shared<FollowingSource>(th.get());
  auto scan = EddyScanningProbe::New(&printer, source, Table(), {0, 0, 0});
  // Feeds the stream every 5 ms of reactor time, which goes on while the callback below waits in a
  // pull.
  reactor->RegisterTimer(
      [&](double now) {
        source->Feed();
        return now + 0.005;
      },
      reactor::kNow);
  gcode::GCodeCommand gcmd(nullptr, "BED_MESH_CALIBRATE", "BED_MESH_CALIBRATE", {}, false);
  std::string first_error;
  std::vector<homing::ProbeResultPtr> got;
  double window = 0;
  reactor->RegisterCallback([&](double) {
    // Two points too close to read: the pull fails on the first.
    source->freq = 4000000;
    EXPECT_TRUE(scan->StartProbeSession(gcmd).has_value());
    EXPECT_TRUE(scan->RunProbe(gcmd).has_value());
    EXPECT_TRUE(scan->RunProbe(gcmd).has_value());
    // A failed pull is thrown as RaisedError instead of being returned, hence the try block around
    // it.
    try {
      (void)scan->PullProbedResults();
    } catch (const common::RaisedError& e) {
      first_error = e.error().Message();
    }
    EXPECT_TRUE(scan->EndProbeSession().has_value());
    source->freq = 3400000;
    EXPECT_TRUE(scan->StartProbeSession(gcmd).has_value());
    // Noted before RunProbe, which moves the clock on. It is the time the test expects for the
    // window and, through X, the place the head must return to.
    window = th->t + 0.05;
    // The loss is tied to a span of time and not to a place, so a second pass over the same point,
    // later on the clock, receives its samples.
    source->gap = {window - 0.01, window + 0.11};
    EXPECT_TRUE(scan->RunProbe(gcmd).has_value());
    try {
      got = scan->PullProbedResults();
    } catch (const common::RaisedError& e) {
      ADD_FAILURE() << e.error().Message();
    }
    EXPECT_TRUE(scan->EndProbeSession().has_value());
    // The record covers both scans, so this also shows that the failed first scan made no move.
    EXPECT_EQ(th->moves, (std::vector<std::vector<std::optional<double>>>{{window, 5.0, 2.0}}))
        << "one move back over the lost point";
    reactor->End();
    return value::Value();
  });
  ASSERT_TRUE(reactor->Run().has_value());
  EXPECT_EQ(first_error, "probe_eddy_current sensor not in valid range");
  ASSERT_EQ(got.size(), 1u);
  // The wanted result is computed apart from the scan: 3400000 Hz is 1 mm in the table, and with
  // the head at Z 2 the bed lies at 1.
  const ProbeResult want = *ProbeResultsFromAvg({{0, 3400000, 0}}, {window, 5, 2}, *Table(), {0, 0, 0});
  EXPECT_NEAR(got[0]->GetBedZ(), want.BedZ, 1e-9);
  EXPECT_NE(got[0]->GetBedZ(), ProbeResult().BedZ) << "the lost window's placeholder";
}

TEST(EddyTapFit, FindsTheContactBetweenTheLineAndTheParabola) {
  const double h = 0.1234;
  std::vector<TapSample> s;
  for (int i = 0; i < 200; ++i) {
    // The heights run from -0.2 to 0.397 mm, so the contact at 0.1234 has many samples on both
    // sides and falls between two of them.
    const double z = -0.2 + 0.003 * i;
    // Pressed: a straight line; free above h: falling and curving upward.
    const double f = z <= h ? 3500000 - 8000 * z : 3500000 - 8000 * h - 20000 * (z - h) + 30000 * (z - h) * (z - h);
    s.push_back({f, z});
  }
  TapBestFit fit;
  const TapCoeffs c = fit.FindBestFit(s);
  // The contact is found to within 0.00005 mm, a sixtieth of the spacing between the samples.
  EXPECT_NEAR(c[0], h, 0.00005);
  EXPECT_GT(fit.Evaluations(), 0);
  // A single sample cannot be fitted and gives five zeros.
  EXPECT_EQ(fit.FindBestFit({{1, 1}}), (TapCoeffs{0, 0, 0, 0, 0}));
}

TEST(EddyTapWindow, TimingChecksNameTheirFault) {
  // 400 samples a second: one every 2.5 ms across a 0.16 s window.
  auto evenly = [](double start, double end, double step) {
    std::vector<EddySample> out;
    // The first sample sits half a step after the start, so the distance to the window's edge is
    // smaller than a full step and cannot set the largest gap.
    for (double t = start + step / 2; t < end; t += step) out.push_back({t, 3e6, 0});
    return out;
  };
  const double start = 10.0, end = 10.16;
  EXPECT_TRUE(ValidateSamplesTime(evenly(start, end, 0.0025), start, end, 400).has_value());
  auto gap = evenly(start, end, 0.0025);
  gap.erase(gap.begin() + 20);  // one sample missing: a step of two periods
  // The steps are printed with three decimals, which is why the short step of the last case and
  // the limit it falls below both read 0.002.
  const std::pair<common::Status, std::string> cases[] = {
      {ValidateSamplesTime(evenly(start, end, 0.0025), start, start + 0.09, 400),
       "Tap detected too close to start of move"},
      {ValidateSamplesTime({{10.05, 3e6, 0}}, start, end, 400), "Unable to obtain probe_eddy_current sensor readings"},
      {ValidateSamplesTime(gap, start, end, 400), "Eddy: Gaps in the data: 0.005 > 0.003"},
      {ValidateSamplesTime(evenly(start, end, 0.0015), start, end, 400), "Eddy: CLKIN frequency too low: 0.002 < 0.002"},
  };
  for (const auto& [st, want] : cases) {
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().Message(), want);
  }
  // The edges count in the largest step only: samples starting late at the window's
  // start fail as a gap, not as a clock fault.
  auto late = evenly(start + 0.004, end, 0.0025);
  EXPECT_EQ(ValidateSamplesTime(late, start, end, 400).error().Message(), "Eddy: Gaps in the data: 0.005 > 0.003");
}

// The gcode_move status with a Z offset.
class FakeGcodeMove final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  double z = 0;
  // The offset goes into the third place of homing_origin, the Z value that the offset command
  // reads.
  value::Value GetStatus(double) override {
    return value::Map{{"homing_origin", value::List{value::Value(0.0), value::Value(0.0), value::Value(z)}}};
  }
};

class EddyCommandsTest : public extras::testing::ModuleFixture {
 protected:
  void SetUp() override {
    Build("[probe_eddy_current p]\n");
    // The output of all commands in a test is collected in one string and not cleared between
    // them, so the checks search in it and do not compare the whole.
    gcode_->RegisterOutputHandler([this](const std::string& s) { text_ += s; });
    ASSERT_TRUE(printer_->AddObject("gcode_move", gcode_move_).has_value());
    calibration_ = Table();
    // The tools are built directly and not through PrinterEddyProbe::New, so the printer holds no
    // object with the section's name. The tap calibration gets no tap object either.
    tool_ = *EddyCalibrationTool::New(Section("probe_eddy_current p"), calibration_);
    tap_cal_ = *EddyTapCalibration::New(Section("probe_eddy_current p"), calibration_, nullptr);
    Ready();
  }
  std::string Staged(const std::string& option) { return ModuleFixture::Staged("probe_eddy_current p", option); }

  std::shared_ptr<FakeGcodeMove> gcode_move_ = std::make_shared<FakeGcodeMove>();
  std::shared_ptr<EddyCalibration> calibration_;
  std::unique_ptr<EddyCalibrationTool> tool_;
  std::unique_ptr<EddyTapCalibration> tap_cal_;
  std::string text_;
};

TEST_F(EddyCommandsTest, ZOffsetFoldsIntoEveryStoredHeight) {
  EXPECT_EQ(Run("Z_OFFSET_APPLY_PROBE"), "");
  EXPECT_NE(text_.find("Nothing to do: Z Offset is 0"), std::string::npos);
  // A zero offset leaves the config untouched.
  EXPECT_EQ(Staged("calibrate"), "");
  gcode_move_->z = 0.1;
  EXPECT_EQ(Run("Z_OFFSET_APPLY_PROBE"), "");
  // The offset of 0.1 is taken from the heights 0.5, 1 and 2, and the pairs come out by ascending
  // height with their frequencies unchanged.
  EXPECT_EQ(Staged("calibrate"), "\n0.400000:3500000.000,0.900000:3400000.000,1.900000:3300000.000");
  // The upper-case method still takes the tap branch. That branch asks the printer for the probe
  // object, which this fixture does not have, and the error proves which way the command went.
  EXPECT_EQ(Run("Z_OFFSET_APPLY_PROBE METHOD=TAP"), "Unknown config object 'probe_eddy_current p'");
}

TEST_F(EddyCommandsTest, TapCalibrationStepsCheckTheirOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"PROBE_EDDY_CURRENT_TAP_CALIBRATE TAP=GUESS", "Please provide a valid TAP parameter"},
      {"PROBE_EDDY_CURRENT_TAP_CALIBRATE TAP=refine", "Must complete valid 'tap' probe first"},
      {"PROBE_EDDY_CURRENT_TAP_CALIBRATE TAP=verify", "Must complete valid 'refine' step first"},
  };
  // Each step is tried on a fresh state: the first name differs in case, refine has no tap to
  // start from, and verify has no refined threshold.
  for (const auto& [line, error] : cases) EXPECT_EQ(Run(line), error) << line;
  EXPECT_EQ(Run("PROBE_EDDY_CURRENT_TAP_CALIBRATE"), "");
  // Only one point of the table, 0.5 mm, lies within the 0.75 mm that the fit uses, so there is no
  // parabola to report.
  EXPECT_NE(text_.find("Main calibration data not available."), std::string::npos) << text_;
  EXPECT_NE(text_.find("Run tap probe for last tap analysis."), std::string::npos) << text_;
  // The near-bed fit of the table: three points give the exact parabola.
  auto fit = AnalyzeMainCalibration(*EddyCalibration::FromPairs(nullptr, {{0.1, 3e6 - 2000 + 10}, {0.3, 3e6 - 6000 + 90}, {0.5, 3e6 - 10000 + 250}, {0.9, 1}}));
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR((*fit)[1], -20000, 1e-3);
  EXPECT_NEAR((*fit)[2], 1000, 1e-3);
  EXPECT_FALSE(AnalyzeMainCalibration(*EddyCalibration::FromPairs(nullptr, {{1, 1}})).has_value());
}

}  // namespace
}  // namespace zelto::extras::probe_eddy_current
