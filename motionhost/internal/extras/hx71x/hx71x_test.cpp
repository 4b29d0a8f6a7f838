// The HX711 and HX717 against the simulated board: options, the stream with its
// conversion, and the forced restarts on error readings and on overflow streaks.
#include "motionhost/internal/extras/hx71x/hx71x.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/format.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "tests/e2e/board_record/board_record.h"

namespace zelto::extras::hx71x {
namespace {

// Wraps the sensor in a printer object, so that a test can look it up by its section name.
struct Holder final : configfile::PrinterObject {
  std::shared_ptr<HX71x> sensor;
};

// Loads sensors through real config sections on the fixture's simulated board, and checks them by
// the commands the board recorded and by the log.
class HX71xTest : public trigger_analog::testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    for (const char* type : {"hx711", "hx717"}) {
      // The sensor types are not modules themselves, so each gets a test module named after it,
      // such as "hx711_test". The lambda copies the pointer to a string literal, which outlives
      // the loop.
      printer::RegisterModule(std::string(type) + "_test",
                              printer::Module{nullptr, [type](const configfile::ConfigWrapper& config)
                                                           -> common::Result<configfile::ObjectPtr> {
                                auto h = std::make_shared<Holder>();
                                h->sensor = TRY(HX71XSensorTypes().at(type)(config));
                                return configfile::ObjectPtr(h);
                              }});
    }
  }
  // Runs fn inside a host with one sensor named lc1 on pins PA1 and PA2. The options are appended
  // to the section as they are, so each must end its own line.
  void RunSensor(const std::string& type, const std::string& options, const std::function<void(HX71x&)>& fn) {
    Run("[" + type + "_test lc1]\ndout_pin: PA1\nsclk_pin: PA2\n" + options, [&] {
      auto h = printer().LookupAs<Holder>(type + "_test lc1");
      ASSERT_TRUE(h);
      fn(*h->sensor);
    });
  }
  // Lists the rest_ticks of the recorded query commands in order, starting at record position
  // `from`. Zero is a stop and any other value a start.
  std::vector<std::int64_t> RestTicks(std::size_t from = 0) {
    std::vector<std::int64_t> out;
    for (const auto& l : Recorded("query_hx71x oid=", from)) out.push_back(e2e::Param(l, "rest_ticks"));
    return out;
  }
};

bulk_sensor::Sample At(double t, std::int64_t reading) { return {t, {reading}}; }

// The values in `ok` are the sample rate and the gain code, not the option texts. An empty options
// string checks the defaults of each type.
TEST_F(HX71xTest, OptionsPickRateAndGainFromTheTypesTables) {
  const struct {
    const char* type;
    const char* options;
    int sps;
    int gain;
  } ok[] = {
      {"hx711", "", 80, 1},
      {"hx711", "sample_rate: 10\ngain: B-32\n", 10, 2},
      {"hx711", "gain: A-64\n", 80, 3},
      {"hx717", "", 320, 1},
      {"hx717", "sample_rate: 20\ngain: B-8\n", 20, 4},
  };
  // One host with every case, each on its own pair of pins.
  std::string sections;
  // The index goes into the section name and both pins, so the cases cannot clash: case 1 is s1 on
  // PC1 and PD1.
  for (std::size_t i = 0; i < std::size(ok); ++i) {
    sections += common::Sprintf("[%s_test s%d]\ndout_pin: PC%d\nsclk_pin: PD%d\n%s\n", ok[i].type, i, i, i,
                                ok[i].options);
  }
  Run(sections, [&] {
    for (std::size_t i = 0; i < std::size(ok); ++i) {
      auto h = printer().LookupAs<Holder>(common::Sprintf("%s_test s%d", ok[i].type, i));
      ASSERT_TRUE(h);
      EXPECT_EQ(h->sensor->GetSamplesPerSecond(), ok[i].sps) << i;
      EXPECT_EQ(h->sensor->GainChannel(), ok[i].gain) << i;
      EXPECT_EQ(h->sensor->GetSensorType(), ok[i].type);
      const std::string pins = common::Sprintf("dout_pin=PC%d sclk_pin=PD%d", i, i);
      // The wait repeats the search until the command with this case's pins has been recorded. The
      // pins pick out the right line among those of the five sensors.
      EXPECT_TRUE(WaitFor([&] {
        for (const auto& l : Recorded("config_hx71x ")) {
          if (l.find(pins) != std::string::npos) return e2e::Param(l, "gain_channel") == ok[i].gain;
        }
        return false;
      })) << i;
    }
  });
  // The first two cases use a choice that only the other type has: 320 belongs to the HX717 and
  // B-32 to the HX711. The others leave out a pin and use one pin twice.
  const struct {
    const char* section;
    std::string error;
  } bad[] = {
      {"[hx711_test lc1]\ndout_pin: PA1\nsclk_pin: PA2\nsample_rate: 320\n",
       "Choice '320' for option 'sample_rate' in section 'hx711_test lc1' is not a valid choice"},
      {"[hx717_test lc1]\ndout_pin: PA1\nsclk_pin: PA2\ngain: B-32\n",
       "Choice 'B-32' for option 'gain' in section 'hx717_test lc1' is not a valid choice"},
      {"[hx711_test lc1]\ndout_pin: PA1\n", "Option 'sclk_pin' in section 'hx711_test lc1' must be specified"},
      {"[hx711_test lc1]\ndout_pin: PA1\nsclk_pin: PA1\n", "pin PA1 used multiple times in config"},
  };
  for (const auto& c : bad) EXPECT_EQ(LoadError(c.section), c.error) << c.section;
}

TEST_F(HX71xTest, StreamsTheChipsReadingsAsCountsAndFractionsOfFullScale) {
  // 4194304 is 2^22, half of the full scale of 2^23, so each row should hold the fraction 0.5
  // exactly.
  ASSERT_EQ(board().Control("loadcell PA1 base 4194304"), "ok");
  RunSensor("hx711", "", [&](HX71x& s) {
    EXPECT_EQ(s.GetRange(), (std::pair<std::int64_t, std::int64_t>{-8388608, 8388607}));
    EXPECT_EQ(s.LookupSensorError(7), "Unknown hx71x error 7");
    std::vector<value::Value> batches;
    std::size_t rows = 0;
    // The API's status thread reads the sensor's status while the reactor streams.
    std::atomic<bool> stop{false};
    // GetStatus is called without pause from a second thread, so that its reads overlap with the
    // updates made while streaming.
    std::thread status([&] {
      while (!stop) (void)s.GetStatus(0);
    });
    ASSERT_TRUE(s.AddClient([&](const value::Value& msg) {
                   batches.push_back(msg);
                   rows += msg.Find("data")->AsList().size();
                   // Returning false ends the subscription once 20 rows have come. This is the
                   // only client, so the measurements should then stop.
                   return rows < 20;
                 }).has_value());
    // The outcome is kept and asserted only after the join. An ASSERT returns from the lambda at
    // once, and destroying a std::thread that is still joinable terminates the process.
    const bool streamed = WaitFor([&] { return rows >= 20; }, 15);
    stop = true;
    status.join();
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(WaitFor([&] { return !s.IsStarted(); })) << "the last client left";
    double last = 0;
    for (const auto& b : batches) {
      EXPECT_EQ(*b.Find("errors"), value::Value(0));
      for (const auto& row : b.Find("data")->AsList()) {
        const auto& r = row.AsList();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1], value::Value(4194304));
        EXPECT_EQ(r[2].AsDouble(), 0.5);
        // The first row has no row before it to compare with. After that the print times should be
        // 12.5 ms apart, give or take 1 ms, also across the border between two batches.
        if (last != 0) {
          EXPECT_NEAR(r[0].AsDouble() - last, 1.0 / 80, 1e-3) << "the chip's own rate";
        }
        last = r[0].AsDouble();
      }
    }
    // Ten polls a sample period: 16 MHz / 800.
    EXPECT_TRUE(WaitFor([&] {
      const auto ticks = RestTicks();
      return std::find(ticks.begin(), ticks.end(), 20000) != ticks.end();
    }));
    // The last query on record must be the stop.
    EXPECT_TRUE(WaitFor([&] { return !RestTicks().empty() && RestTicks().back() == 0; })) << "stopped on the board";
    EXPECT_EQ(log().Count("hx711 starting 'lc1' measurements"), 1);
    EXPECT_EQ(log().Count("hx711 finished 'lc1' measurements"), 1);
    const value::Value st = s.GetStatus(0);
    EXPECT_EQ(*st.Find("sample_rate"), value::Value(80));
    EXPECT_EQ(*st.Find("errors"), value::Value(0));
  });
}

TEST_F(HX71xTest, AnErrorReadingEndsTheBatchThereAndRestartsTheChip) {
  RunSensor("hx711", "", [&](HX71x& s) {
    // Conversion alone: the rows before the error reading, none after it.
    const value::List rows = s.ConvertSamples({At(1.0000004, -8388608), At(1.5, 4194304), At(2.0, -2147483648LL),
                                               At(2.5, 17), At(3.0, 1073741824LL)});
    // The first time, 1.0000004, rounds to 1.0 at 6 decimals. The third sample is an error mark
    // and ends the conversion, so 17 never becomes a row although it is a valid reading.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], value::Value(value::List{1.0, -8388608, -1.0}));
    EXPECT_EQ(rows[1], value::Value(value::List{1.5, 4194304, 0.5}));
    // The samples hold two error marks, but the second one comes after the stop and is never
    // checked.
    EXPECT_EQ(s.ErrorCount(), 1);
    // The other mark is tried on its own. Conversion does not reset the count, so it goes from 1
    // to 2.
    EXPECT_TRUE(s.ConvertSamples({At(1, 1073741824LL)}).empty());
    EXPECT_EQ(s.ErrorCount(), 2);

    // On the board: a failed read in the stream restarts it, and the batch that
    // carried it reports the count the restart cleared.
    ASSERT_TRUE(s.StartMeasurements().has_value());
    // The start cleared the 2 errors left by the conversions above.
    EXPECT_EQ(s.ErrorCount(), 0);
    ASSERT_TRUE(WaitFor([&] { return RestTicks().size() == 1; }));
    // Queries from here on belong to the restart alone; the first start lies before this position.
    const std::size_t from = RecordSize();
    ASSERT_EQ(board().Control("adcchip PA1 error 1"), "ok");
    bool restarted = false;
    // The stream was started directly and has no client, so the test pulls the batches itself
    // until one of them brings the restart.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto batch = s.ProcessBatch();
          // A failed batch ends the wait at once with `restarted` still false, so the check after
          // the wait reports it.
          if (!batch) return true;
          if (log().Count("lc1: Forced sensor restart due to error") == 0) return false;
          restarted = true;
          EXPECT_EQ(*batch->Find("errors"), value::Value(0));
          return true;
        },
        15));
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(WaitFor([&] { return RestTicks(from).size() >= 2; }));
    // The stop sends 0. The start sends 20000, which is 16 MHz divided by 800 polls a second.
    EXPECT_THAT(RestTicks(from), ::testing::ElementsAre(0, 20000)) << "a stop, then a start";
    ASSERT_TRUE(s.FinishMeasurements().has_value());
  });
}

TEST_F(HX71xTest, TheFifthBatchInARowWithNewOverflowsRestartsTheChip) {
  RunSensor("hx717", "", [&](HX71x& s) {
    ASSERT_TRUE(s.StartMeasurements().has_value());
    // Makes the board report the given number of overflows, then pulls one batch. With 0 the board
    // is left alone and the batch should bring no new ones.
    auto batch_with = [&](int overflows) {
      if (overflows != 0) {
        EXPECT_EQ(board().Control("adcchip PA1 overflows " + std::to_string(overflows)), "ok");
      }
      auto batch = s.ProcessBatch();
      EXPECT_TRUE(batch.has_value());
    };
    const char* restart = "lc1: Forced sensor restart due to overflows";
    // Four with new overflows, one without: the streak is broken.
    for (int i = 0; i < 4; ++i) batch_with(1);
    batch_with(0);
    // Two overflows a batch make eight in all, yet the streak is only 4: it counts batches, and
    // four are still borne.
    for (int i = 0; i < 4; ++i) batch_with(2);
    EXPECT_EQ(log().Count(restart), 0);
    // The fifth batch in a row takes the streak to 5, above the limit of 4.
    batch_with(1);
    EXPECT_EQ(log().Count(restart), 1);
    // The restart began a new stream: its counts start afresh.
    EXPECT_EQ(*s.GetStatus(0).Find("overflows"), value::Value(0));
    // The restart also cleared the streak, so a further batch does not cause a second one.
    batch_with(0);
    EXPECT_EQ(log().Count(restart), 1);
    ASSERT_TRUE(s.FinishMeasurements().has_value());
  });
}


// The first run ends without FinishMeasurements, so its stream is still on when the second host
// connects to the same board.
TEST_F(HX71xTest, AHostFindingTheBoardConfiguredStopsItsStreamFirst) {
  RunSensor("hx711", "", [&](HX71x& s) {
    ASSERT_TRUE(s.StartMeasurements().has_value());
    ASSERT_TRUE(WaitFor([&] { return RestTicks().size() == 1; }));
  });
  EXPECT_EQ(board().Control("adcchip PA1 state"), "adcchip gain_channel=1 rest_ticks=20000") << "left streaming";
  // The same configuration again: the board keeps it, and the host's restart
  // commands stop the stream the last host left running.
  const std::size_t from = RecordSize();
  RunSensor("hx711", "", [&](HX71x&) {
    EXPECT_TRUE(WaitFor([&] { return !RestTicks(from).empty(); }));
    // The single 0 is the query InitCommon adds for a board found configured. Nothing starts a
    // measurement in this run, so no other value may follow.
    EXPECT_THAT(RestTicks(from), ::testing::ElementsAre(0));
    EXPECT_TRUE(Recorded("config_hx71x ", from).empty()) << "not configured anew";
    EXPECT_EQ(board().Control("adcchip PA1 state"), "adcchip gain_channel=1 rest_ticks=0");
  });
}

}  // namespace
}  // namespace zelto::extras::hx71x
