/*
 * Checks the load cell from its configuration text through to its published rows, status,
 * calibration and sample collection, and checks the sensor adapters and registry that feed it.
 * Tests that need a live stream first build the cell with Make and then run their body in
 * OnReactor, because the ready event and the sensor's batches arrive there. They set the fake
 * sensor's counts, let virtual time pass with Sleep and read back what the cell reports. Other
 * tests call the cell directly, without a running reactor.
 */
#include "motionhost/internal/extras/load_cell/load_cell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/extras/load_cell/testing/fake_sensor.h"

namespace zelto::load_cell {
namespace {

using testing::FakeSensor;

class LoadCellTest : public testing::LoadCellFixture {
 protected:
  // A configuration error is recorded but does not stop the test here, because a helper that
  // returns a value cannot use ASSERT. The caller gets null and must assert on it before using the
  // cell.
  std::shared_ptr<LoadCell> Make(const std::string& options, std::shared_ptr<FakeSensor> sensor,
                                 const std::string& section = "load_cell") {
    auto lc = LoadCell::New(Config("[" + section + "]\n" + options, section), std::move(sensor));
    EXPECT_TRUE(lc.has_value()) << (lc ? "" : lc.error().Message());
    return lc ? *lc : nullptr;
  }
  // The rows the load cell publishes while `counts` stream for `seconds`.
  value::List Published(LoadCell& lc, FakeSensor& s, double counts, double seconds = 0.6) {
    s.counts = counts;
    // The client returns true and so stays subscribed after this function has returned. The list
    // is therefore shared with the callback instead of being a local captured by reference.
    auto rows = std::make_shared<value::List>();
    EXPECT_TRUE(lc.AddClient([rows](const value::Value& msg) {
                    for (const auto& r : msg.Find("data")->AsList()) rows->push_back(r);
                    return true;
                  }).has_value());
    // The default of 0.6 s is longer than the half second of force values the status keeps, so the
    // status then rests on these counts alone.
    Sleep(seconds);
    return *rows;
  }
  value::Value StatusOf(LoadCell& lc, const char* key) {
    const value::Value st = lc.GetStatus(0);
    const value::Value* v = st.Find(key);
    // A missing key reads as the text "absent", which keeps it apart from a key that is present
    // with a null value.
    return v != nullptr ? *v : value::Value("absent");
  }
};

TEST_F(LoadCellTest, CountsBecomeGramsOnceCalibratedAndTared) {
  struct Case {
    const char* options;
    value::Value force;       // of a raw 1000
    value::Value force_g;     // the status after half a second of them
    bool calibrated;
  };
  // With 2 counts per gram and a tare of 0, a raw 1000 gives (1000 - 0) / 2 = 500 g, and the
  // inverted orientation flips the sign. With either option left out, the row carries a null force
  // and the status has no force_g at all.
  const Case cases[] = {
      {"counts_per_gram: 2\nreference_tare_counts: 0\n", 500.0, 500.0, true},
      {"counts_per_gram: 2\nreference_tare_counts: 0\nsensor_orientation: inverted\n", -500.0, -500.0, true},
      {"reference_tare_counts: 0\n", value::Value(), "absent", false},
      {"counts_per_gram: 2\n", value::Value(), "absent", false},
  };
  // All cells are built before the single OnReactor run, so that the ready event sent there
  // reaches each of them.
  std::vector<std::pair<std::shared_ptr<FakeSensor>, std::shared_ptr<LoadCell>>> cells;
  for (const Case& c : cases) {
    auto s = Sensor();
    cells.emplace_back(s, Make(c.options, s, "load_cell c" + std::to_string(cells.size())));
    ASSERT_TRUE(cells.back().second);
  }
  OnReactor([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.options);
      auto& [s, lc] = cells[i];
      const auto rows = Published(*lc, *s, 1000);
      ASSERT_FALSE(rows.empty());
      const auto& row = rows.back().AsList();
      // A published row is print time, force, raw counts and tare counts.
      ASSERT_EQ(row.size(), 4u);
      EXPECT_EQ(row[1], c.force);
      EXPECT_EQ(row[2], value::Value(1000.0)) << "the counts as they came";
      EXPECT_EQ(StatusOf(*lc, "force_g"), c.force_g);
      EXPECT_EQ(StatusOf(*lc, "is_calibrated"), value::Value(c.calibrated));
    }
  });
}

TEST_F(LoadCellTest, StatusTareAndConversions) {
  auto s = Sensor();
  auto lc = Make("", s);
  ASSERT_TRUE(lc);
  EXPECT_EQ(StatusOf(*lc, "counts_per_gram"), value::Value());
  EXPECT_EQ(StatusOf(*lc, "tare_counts"), value::Value());
  EXPECT_EQ(StatusOf(*lc, "sample_rate"), value::Value(250)) << "the sensor's fields join the status";
  OnReactor([&] {
    const auto rows = Published(*lc, *s, 1000, 0.3);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().AsList()[3], value::Value()) << "no tare yet";
    // Truncation toward zero shows on the negative value: -3.7 becomes -3, where rounding down
    // would give -4.
    for (auto [counts, want] : {std::pair{1234.9, 1234}, {-3.7, -3}}) {
      lc->Tare(counts);
      EXPECT_EQ(StatusOf(*lc, "tare_counts"), value::Value(want));
    }
    // A tare alone is not enough for grams; the counts per gram are still unset.
    EXPECT_EQ(lc->CountsToGrams(1000), std::nullopt);
    // The full scale is the upper end of the fake sensor's range: 1000 / 65535 × 100 = 1.526.
    EXPECT_NEAR(lc->CountsToPercent(1000), 1.526, 0.001);
  });
}

TEST_F(LoadCellTest, TheForceWindowHoldsHalfASecondAndRoundsToATenth) {
  // The window is half a second of samples but at least one: 250 a second gives 125, and 1 a
  // second still gives 1 instead of 0. Of the values 1 to 200, a window of 125 keeps 76 to 200, so
  // the minimum is 201 - 125 = 76.
  for (auto [sps, window] : {std::pair{250, 125}, {1, 1}, {20, 10}}) {
    SCOPED_TRACE(sps);
    auto lc = Make("counts_per_gram: 1\nreference_tare_counts: 0\n", Sensor(sps), "load_cell w" + std::to_string(sps));
    ASSERT_TRUE(lc);
    // 200 values 1..200: the window keeps the newest `window` of them.
    value::List rows;
    // One count per gram and a tare of 0 make the force equal to the counts, so row i contributes
    // a force of i.
    for (int i = 1; i <= 200; ++i) rows.push_back(value::List{0.0, i, i});
    lc->HandleSensorData(value::Map{{"data", rows}});
    EXPECT_EQ(StatusOf(*lc, "min_force_g"), value::Value(201.0 - window));
    EXPECT_EQ(StatusOf(*lc, "max_force_g"), value::Value(200.0));
  }
  // Ties go to the even digit: 0.25 × 10 = 2.5 becomes 2, while 0.35 × 10 = 3.5 becomes 4.
  EXPECT_EQ(RoundTo1(0.25), 0.2);
  EXPECT_EQ(RoundTo1(0.35), 0.4);
  EXPECT_EQ(RoundTo1(-0.25), -0.2);
}

TEST_F(LoadCellTest, SetCalibrationTakesOnlyAtLeastOneCountPerGramAndStagesIt) {
  auto lc = Make("", Sensor());
  ASSERT_TRUE(lc);
  int calibrate_events = 0;
  printer_->RegisterEventHandler("load_cell:calibrate", [&](std::span<const value::Value>) {
    ++calibrate_events;
    return common::Result<value::Value>(std::in_place);
  });
  struct Case {
    std::optional<double> cpg;
    std::optional<std::int64_t> tare;
    std::string error;
  };
  // The limit applies to the signed value, so -2.0 fails although its magnitude is above 1. A
  // missing factor gets the same message as one that is too small.
  const Case cases[] = {
      {0.5, 0, "Invalid counts per gram value"},
      {-2.0, 0, "Invalid counts per gram value"},
      {std::nullopt, 0, "Invalid counts per gram value"},
      {2.0, std::nullopt, "Missing tare counts"},
  };
  for (const Case& c : cases) {
    auto st = lc->SetCalibration(c.cpg, c.tare);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_FALSE(lc->IsCalibrated());
  EXPECT_EQ(calibrate_events, 0);
  // A refused calibration leaves no trace: nothing is in force, no event is sent and nothing is
  // staged for the configuration file.
  EXPECT_EQ(Pending(), value::Value(value::Map{}));
  // Exactly 1 is the smallest factor accepted. It is staged as text with five decimals, the tare
  // as a whole number.
  ASSERT_TRUE(lc->SetCalibration(1.0, 17).has_value());
  EXPECT_TRUE(lc->IsCalibrated());
  EXPECT_EQ(lc->GetTareCounts(), std::nullopt) << "the current tare is not changed";
  EXPECT_EQ(calibrate_events, 1);
  EXPECT_EQ(Pending(), value::Value(value::Map{{"load_cell", value::Map{{"counts_per_gram", "1.00000"},
                                                                        {"reference_tare_counts", "17"}}}}));
}

TEST_F(LoadCellTest, AnOnDemandSensorStreamsOnlyWhileTheLoadCellHasClients) {
  auto s = Sensor(250, true);
  auto lc = Make("", s);
  ASSERT_TRUE(lc);
  OnReactor([&] {
    Sleep(0.3);
    EXPECT_FALSE(s->Streaming()) << "nobody listens";
    int calls = 0;
    // This client returns false on its third batch, about 0.3 s in. The 0.6 s sleep leaves time
    // for the load cell, itself the sensor's client, to drop out in turn.
    ASSERT_TRUE(lc->AddClient([&](const value::Value&) { return ++calls < 3; }).has_value());
    Sleep(0.6);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(s->Streaming()) << "dropped at the first batch with no client left";
    ASSERT_TRUE(lc->AddClient([](const value::Value&) { return true; }).has_value());
    Sleep(0.2);
    EXPECT_TRUE(s->Streaming()) << "a new client subscribes again";
    // One subscription for each time the load cell had to start the stream: the first client and
    // the one after the pause.
    EXPECT_EQ(s->subscriptions, 2);
  });
}

TEST_F(LoadCellTest, ASensorThatIsNotOnDemandStreamsFromReadyOn) {
  auto s = Sensor(250, false);
  auto lc = Make("counts_per_gram: 2\nreference_tare_counts: 0\n", s);
  ASSERT_TRUE(lc);
  int tare_events = 0;
  printer_->RegisterEventHandler("load_cell:tare", [&](std::span<const value::Value>) {
    ++tare_events;
    return common::Result<value::Value>(std::in_place);
  });
  OnReactor([&] {
    Sleep(0.3);
    EXPECT_TRUE(s->Streaming());
    // The reference tare from the configuration serves as the tare at ready, which sends the event
    // without any call to Tare.
    EXPECT_EQ(tare_events, 1) << "ready and already tared";
  });
}

TEST_F(LoadCellTest, AStreamStoppedByAnErrorStartsAgainForWhoeverNeedsIt) {
  struct Case {
    const char* name;
    bool on_demand;
    bool listening;  // a client of the load cell stays subscribed through the error
  } cases[] = {{"on demand, listened to", true, true}, {"always streaming", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh printer and reactor, since OnReactor ends the reactor's run. Tearing
    // down first and setting up after it leaves the fixture in the state that the framework's own
    // final TearDown expects.
    TearDown();
    SetUp();
    auto s = Sensor(250, c.on_demand);
    auto lc = Make("counts_per_gram: 2\nreference_tare_counts: 0\n", s);
    ASSERT_TRUE(lc);
    OnReactor([&] {
      int rows = 0;
      if (c.listening) {
        ASSERT_TRUE(lc->AddClient([&](const value::Value& m) {
                        rows += static_cast<int>(m.Find("data")->AsList().size());
                        return true;
                      }).has_value());
      }
      Sleep(0.3);
      ASSERT_TRUE(s->Streaming());
      const int before = s->subscriptions;
      // The sensor drops its clients here. The restart must come later than 0.5 s and no later
      // than 1.3 s after the error, and with exactly one new subscription.
      s->Fail("Unable to obtain 'sensor_bulk_status' response");
      Sleep(0.5);
      EXPECT_FALSE(s->Streaming()) << "a moment later, not at once";
      Sleep(0.8);
      EXPECT_TRUE(s->Streaming());
      EXPECT_EQ(s->subscriptions, before + 1);
      // The force follows the new counts instead of staying at its last value.
      s->counts = 1000;
      // At 250 samples a second, 0.6 s replaces the whole window of 125 values, so the status
      // shows 1000 / 2 = 500 with nothing left of the earlier zeros.
      Sleep(0.6);
      EXPECT_EQ(StatusOf(*lc, "force_g"), value::Value(500.0));
      if (c.listening) {
        EXPECT_GT(rows, 0);
      }
    });
  }
}

TEST_F(LoadCellTest, TheApiSampleCollectionRecordsTimestampsAndPositionsAndIsCapped) {
  auto s = Sensor(10);
  // Print time 10.0 at host time 500.0.
  s->mcu->offset = 490;
  auto lc = Make("counts_per_gram: 2\nreference_tare_counts: 0\n", s);
  ASSERT_TRUE(lc);
  EXPECT_EQ(lc->EndSampleCollection(), value::List{}) << "nothing started";
  OnReactor([&] {
    s->counts = 100;
    ASSERT_TRUE(lc->StartSampleCollection().has_value());
    Sleep(1.0);
    const value::List entries = lc->EndSampleCollection();
    // One second at 10 samples a second gives about ten entries; the lower bound allows for
    // samples not yet delivered in a batch.
    ASSERT_GE(entries.size(), 8u);
    for (const auto& e : entries) {
      EXPECT_EQ(*e.Find("value"), value::Value(50.0));
      // The fixture adds no tool head to the printer, and the position is then three zeros.
      EXPECT_EQ(*e.Find("toolhead_position"), value::Value(value::List{0.0, 0.0, 0.0}));
      // The sample's print time on the host's clock.
      EXPECT_NEAR(e.Find("timestamp")->AsDouble(), reactor_->Monotonic(), 1.2);
    }
    // A collection nobody ends is closed after 60 s of samples, keeping them.
    ASSERT_TRUE(lc->StartSampleCollection().has_value());
    // 70 s at 10 samples a second would be 700 entries; the cap of 60 s keeps 600.
    Sleep(70);
    EXPECT_EQ(lc->EndSampleCollection().size(), 600u);
  });
}

TEST(SensorTypes, TheRegistryOffersTheBoardsConverterAndTheAdaptersForward) {
  RegisterSensorTypes();
  EXPECT_TRUE(GetSensorTypes().contains("dlc"));

  class Core final : public SensorCore {
   public:
    common::Status AddClient(bulk_sensor::ClientCallback) override { return common::Ok(); }
    std::pair<std::int64_t, std::int64_t> GetRange() override { return {-8388608, 8388607}; }
    value::Value GetStatus(double) override { return value::Map{}; }
    std::string LookupSensorError(int code) override { return "chip error " + std::to_string(code); }
    void SetupTriggerAnalog(int) override {}
  };
  auto core = std::make_shared<Core>();
  auto mcu = std::make_shared<testing::FakeSensorMcu>();
  // The whole rate is the fractional one cut off, so 7.5 reads as 7 while the exact value stays
  // available beside it.
  FloatSensorAdapter f(core, mcu, [] { return 7.5; });
  EXPECT_EQ(f.GetSamplesPerSecond(), 7);
  EXPECT_EQ(f.GetSamplesPerSecondFloat(), 7.5);
  EXPECT_EQ(f.GetRange().first, -8388608);
  IntSensorAdapter i(core, mcu, [] { return 80; });
  // The cast below starts from the Sensor interface, as it does for callers. A chip with a whole
  // rate must not show the fractional capability, or they would ask it for an exact rate.
  Sensor& plain = i;
  EXPECT_EQ(plain.GetSamplesPerSecond(), 80);
  EXPECT_EQ(dynamic_cast<trigger_analog::FractionalRateSensor*>(&plain), nullptr);
  EXPECT_EQ(i.LookupSensorError(3), "chip error 3");
}

TEST_F(LoadCellTest, TheSensorTypeIsARequiredChoice) {
  // The registry belongs to the process, so this test fills it itself and does not depend on
  // another test having run. Entering the same names again replaces the entries.
  RegisterSensorTypes();
  // One text leaves the option out and the other names a type that is not registered; each has its
  // own message.
  for (auto [text, want] : {std::pair<std::string, std::string>{"[load_cell]\n",
                                                                "Option 'sensor_type' in section 'load_cell' must be specified"},
                            {"[load_cell]\nsensor_type: hx999\n",
                             "Choice 'hx999' for option 'sensor_type' in section 'load_cell' is not a valid choice"}}) {
    auto obj = LoadConfig(Config(text, "load_cell"));
    ASSERT_FALSE(obj.has_value());
    EXPECT_EQ(obj.error().Message(), want);
  }
}

}  // namespace
}  // namespace zelto::load_cell
