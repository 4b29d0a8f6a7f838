// The printer's own load-cell converter against the simulated board: its stream, its
// run-time rate with the bounds of the options, the commands and the endpoint, the
// profile, and the restart after repeated overflows.
#include "motionhost/internal/extras/dravik_load_cell/dravik_load_cell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "tests/e2e/board_record/board_record.h"

namespace zelto::dravik_load_cell {
namespace {

using ::testing::ElementsAre;

// The sensor is not a printer object itself, so this wrapper lets the printer own it and the tests
// look it up.
struct Holder final : configfile::PrinterObject {
  std::shared_ptr<DravikLoadCellSensor> sensor;
};

// Runs the sensor on the simulated board under a module made for the tests, so that it is built
// through GetSensorTypes.
class DravikLoadCellTest : public trigger_analog::testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    printer::RegisterModule("dlc_test", printer::Module{nullptr, [](const configfile::ConfigWrapper& config)
                                                                     -> common::Result<configfile::ObjectPtr> {
                                                          auto h = std::make_shared<Holder>();
                                                          h->sensor = TRY(GetSensorTypes().at("dlc")(config));
                                                          return configfile::ObjectPtr(h);
                                                        }});
  }
  // Runs `fn` on the sensor of section "dlc_test lc1", with `options` added as further lines of
  // that section.
  void RunSensor(const std::string& options, const std::function<void(DravikLoadCellSensor&)>& fn) {
    Run("[dlc_test lc1]\nsensor_pin: PB1\n" + options, [&] {
      auto h = printer().LookupAs<Holder>("dlc_test lc1");
      ASSERT_TRUE(h);
      fn(*h->sensor);
    });
  }
  // What the endpoint answers, called from an API thread: the result or the error.
  std::string Endpoint(const value::Map& params) {
    auto wh = printer().LookupAs<webhooks::WebHooks>("webhooks");
    auto handler = wh->GetCallback("load_cell/set_sample_rate");
    EXPECT_TRUE(handler.has_value());
    webhooks::WebRequest req(nullptr, value::Value(1), "load_cell/set_sample_rate", params);
    std::atomic<bool> done{false};
    std::string error;
    // The handler hands its work to the reactor and waits for the outcome, so it needs a thread of
    // its own; called on the reactor's thread it would wait for itself.
    std::thread api([&] {
      auto st = (*handler)(req);
      if (!st) error = st.error().Message();
      // Set last, after the error is stored, so once the waiting side sees it the answer is
      // complete.
      done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    api.join();
    if (!error.empty()) return error;
    return value::ToJson(*req.Finish()->Find("result")).dump();
  }
  // Kept in the fixture because the give-up test starts the thread inside the run and joins it
  // after the run has ended.
  std::thread api_;
  std::shared_ptr<std::string> result_;

  // The periods sent to the board, in order, from record `from` on; a 0 is a stop.
  std::vector<std::int64_t> RestTicks(std::size_t from = 0) {
    std::vector<std::int64_t> out;
    for (const auto& l : Recorded("query_dlc oid=", from)) out.push_back(e2e::Param(l, "rest_ticks"));
    return out;
  }
};

// Both limits are themselves allowed, and the next value outside each is refused with the option
// and section named.
TEST_F(DravikLoadCellTest, TheRateOptionIsBounded) {
  const struct {
    const char* rate;
    std::string error;
  } cases[] = {
      {"10", ""},
      {"100001", ""},
      {"9", "Option 'sample_rate' in section 'dlc_test lc1' must have minimum of 10"},
      {"100002", "Option 'sample_rate' in section 'dlc_test lc1' must have maximum of 100001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadError(std::string("[dlc_test lc1]\nsensor_pin: PB1\nsample_rate: ") + c.rate + "\n"), c.error)
        << c.rate;
  }
  EXPECT_EQ(LoadError("[dlc_test lc1]\n"), "Option 'sensor_pin' in section 'dlc_test lc1' must be specified");
}

TEST_F(DravikLoadCellTest, StreamsTheBoardsStampedReadingsWhileSomeoneListens) {
  ASSERT_EQ(board().Control("loadcell PB1 base 1234"), "ok");
  RunSensor("", [&](DravikLoadCellSensor& s) {
    EXPECT_EQ(s.GetRange(), (std::pair<std::int64_t, std::int64_t>{0, 65535}));
    EXPECT_EQ(s.LookupSensorError(7), "Unknown Dravik load-cell error 7");
    // One line is allowed because New also registers a rest_ticks=0 command, meant for a board
    // that is already configured.
    EXPECT_TRUE(Recorded("query_dlc oid=").size() <= 1u) << "idle until a client comes";
    std::vector<value::Value> batches;
    int calls = 0;
    ASSERT_TRUE(s.AddClient([&](const value::Value& msg) {
                   batches.push_back(msg);
                   // Returning false ends the subscription, so the client leaves with its fourth
                   // batch, which then stops the sampling.
                   return ++calls < 4;
                 }).has_value());
    EXPECT_TRUE(WaitFor([&] { return calls >= 4; }));
    EXPECT_TRUE(WaitFor([&] { return !s.IsStarted(); })) << "the last client left";
    ASSERT_FALSE(batches.empty());
    std::size_t rows = 0;
    double last = 0;
    for (const auto& b : batches) {
      EXPECT_EQ(*b.Find("errors"), value::Value(0));
      for (const auto& row : b.Find("data")->AsList()) {
        const auto& r = row.AsList();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1], value::Value(1234));
        EXPECT_EQ(r[2], value::Value(1234));
        const double t = r[0].AsDouble();
        EXPECT_EQ(t, std::nearbyint(t * 1e6) / 1e6) << "whole microseconds";
        if (last != 0) {
          // 250 samples a second are 4 ms apart. Rounding two stamps to whole microseconds can
          // move their difference by up to 1 us, hence the small tolerance.
          EXPECT_NEAR(t - last, 0.004, 2e-6) << "each sample carries its own clock";
        }
        last = t;
        ++rows;
      }
    }
    // Four batches of 0.1 seconds hold about 100 rows, so 50 leaves room for a short first batch.
    EXPECT_GT(rows, 50u);
    // The simulated board runs at 16 MHz: 16000000 / 250 = 64000 ticks.
    EXPECT_THAT(RestTicks(), ::testing::Contains(64000));
    EXPECT_TRUE(WaitFor([&] { return !RestTicks().empty() && RestTicks().back() == 0; })) << "stopped on the board";
    EXPECT_EQ(log().Count("dlc starting 'lc1' measurements"), 1);
    EXPECT_EQ(log().Count("dlc finished 'lc1' measurements"), 1);
    const value::Value st = s.GetStatus(0);
    EXPECT_EQ(*st.Find("sample_rate"), value::Value(250));
    EXPECT_EQ(*st.Find("errors"), value::Value(0));
  });
}

// A descent the board stops by the samples must not lose them when the host's stream
// ends: while held, the board samples on; the last release stops it, unless someone
// streams again by then.
TEST_F(DravikLoadCellTest, AHeldSensorSamplesOnAfterTheStreamStops) {
  RunSensor("", [&](DravikLoadCellSensor& s) {
    // Taken before anything is sent, so the stop from the configuration is not counted below.
    const std::size_t from = RecordSize();
    s.HoldSampling(true);
    s.HoldSampling(true);
    int calls = 0;
    ASSERT_TRUE(s.AddClient([&](const value::Value&) { return ++calls < 2; }).has_value());
    EXPECT_TRUE(WaitFor([&] { return calls >= 2 && !s.IsStarted(); }));
    // One entry, the start at 250 Hz, shows that the stream's end sent no 0 while the holds were
    // in force.
    EXPECT_EQ(RestTicks(from), (std::vector<std::int64_t>{64000})) << "never stopped on the board";
    s.HoldSampling(false);
    EXPECT_EQ(RestTicks(from).size(), 1u) << "still held once";
    s.HoldSampling(false);
    // The second release drops the count to 0 and sends the stop that was put off.
    EXPECT_TRUE(WaitFor([&] { return RestTicks(from).size() == 2; }));
    EXPECT_EQ(RestTicks(from).back(), 0);
    s.HoldSampling(false);  // an extra release changes nothing
    EXPECT_EQ(RestTicks(from).size(), 2u);
  });
}

TEST_F(DravikLoadCellTest, TheRateChangesOnTheBoardOnlyWhileSampling) {
  RunSensor("sample_rate: 200\n", [&](DravikLoadCellSensor& s) {
    std::size_t from = RecordSize();
    ASSERT_TRUE(s.SetSampleRate(200).has_value());
    EXPECT_EQ(log().Count("load-cell sample rate set to"), 0) << "the same rate does nothing";
    ASSERT_TRUE(s.SetSampleRate(400).has_value());
    EXPECT_EQ(log().Count("lc1 load-cell sample rate set to 400 Hz"), 1);
    EXPECT_TRUE(RestTicks(from).empty()) << "not sampling: nothing to tell the board";
    int calls = 0;
    // The high limit keeps the client subscribed, so the next rate change meets a running stream.
    ASSERT_TRUE(s.AddClient([&](const value::Value&) { return ++calls < 1000; }).has_value());
    EXPECT_TRUE(WaitFor([&] { return calls > 2; }));
    // 16000000 / 400 = 40000 ticks; the configured 200 Hz would have given 80000.
    EXPECT_EQ(RestTicks(from), (std::vector<std::int64_t>{40000})) << "the start uses the new rate";
    ASSERT_TRUE(s.SetSampleRate(500).has_value());
    EXPECT_TRUE(WaitFor([&] { return RestTicks(from).size() == 2; }));
    // The change to 500 Hz goes out as one new period, 16000000 / 500 = 32000, with no 0 before
    // it.
    EXPECT_EQ(RestTicks(from).back(), 32000);
    EXPECT_EQ(s.GetSamplesPerSecond(), 500);

    // The link bounds the rate: the board is on a 250000-baud serial line.
    EXPECT_EQ(s.MaxSampleRate(), 1694);
    // One below the minimum, one above what the link carries, and one above the fixed maximum: all
    // three get the same message, which names the link's limit.
    for (int bad : {9, 1695, 100002}) {
      auto st = s.SetSampleRate(bad);
      ASSERT_FALSE(st.has_value()) << bad;
      EXPECT_EQ(st.error().Message(), "Load-cell sample rate must be between 10 and 1694");
    }
    EXPECT_EQ(s.GetSamplesPerSecond(), 500);
  });
}

// The limits are checked at two levels. The command's own parser refuses 9 and 100002 and quotes
// the line in its error; 5000 passes the parser and is refused by SetSampleRate, whose message
// comes without the line.
TEST_F(DravikLoadCellTest, CommandsAndTheEndpointSetTheRateByTheSensorsName) {
  RunSensor("", [&](DravikLoadCellSensor& s) {
    EXPECT_EQ(Gcode("SET_LOAD_CELL_SAMPLE_RATE LOAD_CELL=lc1 RATE=300"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// Load-cell lc1 sample rate: 300 Hz"));
    EXPECT_EQ(Gcode("SET_LOAD_CELL_SAMPLE_RATE LOAD_CELL=lc1 RATE=9"),
              "Error on 'SET_LOAD_CELL_SAMPLE_RATE LOAD_CELL=lc1 RATE=9': RATE must have minimum of 10");
    EXPECT_EQ(Gcode("SET_LOAD_CELL_SAMPLE_RATE LOAD_CELL=lc1 RATE=100002"),
              "Error on 'SET_LOAD_CELL_SAMPLE_RATE LOAD_CELL=lc1 RATE=100002': RATE must have maximum of 100001");
    EXPECT_EQ(Gcode("SET_LOAD_CELL_SAMPLE_RATE LOAD_CELL=lc1 RATE=5000"),
              "Load-cell sample rate must be between 10 and 1694");

    EXPECT_EQ(Endpoint({{"load_cell", "lc1"}, {"sample_rate", 20}}), R"({"sample_rate":20})");
    // The endpoint does not check the fixed bounds itself, so even 100001 gets the message with
    // the link's limit.
    EXPECT_EQ(Endpoint({{"load_cell", "lc1"}, {"sample_rate", 100001}}),
              "Load-cell sample rate must be between 10 and 1694");
    EXPECT_EQ(Endpoint({{"load_cell", "lc1"}}), "Missing Argument [sample_rate]");
    // The refused requests left the last good rate in place.
    EXPECT_EQ(s.GetSamplesPerSecond(), 20);
  });
}

TEST_F(DravikLoadCellTest, TheRateRequestGivesUpWhenTheReactorStopsFirst) {
  RunSensor("", [&](DravikLoadCellSensor&) {
    auto wh = printer().LookupAs<webhooks::WebHooks>("webhooks");
    auto handler = *wh->GetCallback("load_cell/set_sample_rate");
    auto req = std::make_shared<webhooks::WebRequest>(nullptr, value::Value(1), "load_cell/set_sample_rate",
                                                      value::Map{{"load_cell", "lc1"}, {"sample_rate", 20}});
    auto result = std::make_shared<std::string>();
    // The request arrives while the reactor is about to stop; the thread is joined after
    // the reactor has ended.
    api_ = std::thread([handler, req, result] {
      auto st = handler(*req);
      *result = st ? "sent" : st.error().Message();
    });
    result_ = result;
    // Busy on the reactor until the request is queued, then stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reactor().End();
  });
  // The join also makes the thread's write to the result visible before it is read here.
  api_.join();
  EXPECT_EQ(*result_, "Request abandoned: the host is restarting");
}

TEST_F(DravikLoadCellTest, TheProfileReportsTheBoardsSamplingCost) {
  RunSensor("", [&](DravikLoadCellSensor& s) {
    // Asked before any sampling, so every counter is 0 and the divisions by samples and wakeups
    // must be skipped.
    ASSERT_EQ(Gcode("LOAD_CELL_PROFILE LOAD_CELL=lc1"), "");
    EXPECT_THAT(TakeOutput(), ElementsAre("// load_cell=lc1 active=0 samples=0 wakeups=0 coalesced=0 average_us=0.000 "
                                          "max_us=0.000 max_lateness_us=0.000 estimated_duty_percent=0.000"));
    int calls = 0;
    ASSERT_TRUE(s.AddClient([&](const value::Value&) { return ++calls < 1000; }).has_value());
    EXPECT_TRUE(WaitFor([&] { return calls > 2; }));
    ASSERT_EQ(Gcode("LOAD_CELL_PROFILE LOAD_CELL=lc1 RESET=0"), "");
    const auto out = TakeOutput();
    ASSERT_EQ(out.size(), 1u);
    // 120 ticks of a 16 MHz board per sample, 250 samples a second.
    EXPECT_THAT(out[0], ::testing::MatchesRegex("// load_cell=lc1 active=1 samples=[0-9]+ wakeups=[0-9]+ coalesced=0 "
                                                "average_us=7.500 max_us=7.500 max_lateness_us=0.000 "
                                                "estimated_duty_percent=0.188"));
    EXPECT_EQ(Gcode("LOAD_CELL_PROFILE LOAD_CELL=lc1 RESET=2"),
              "Error on 'LOAD_CELL_PROFILE LOAD_CELL=lc1 RESET=2': RESET must have maximum of 1");
    // The call with RESET=2 fails while its parameters are read, so only two queries reach the
    // board.
    EXPECT_TRUE(WaitRecorded("query_dlc_profile", 2));
    const auto sent = Recorded("query_dlc_profile");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(e2e::Param(sent[0], "reset"), 1) << "a plain call resets the counters";
    EXPECT_EQ(e2e::Param(sent[1], "reset"), 0);
  });
}

// Calls the driver's callbacks directly, without a client, so that the test decides how many
// batches there are and what happens between them.
TEST_F(DravikLoadCellTest, FiveBatchesInARowWithNewOverflowsRestartTheStream) {
  RunSensor("", [&](DravikLoadCellSensor& s) {
    ASSERT_TRUE(s.StartMeasurements().has_value());
    for (int batch = 1; batch <= 6; ++batch) {
      // One new overflow before each batch: batches 1 to 4 report counts of 1 to 4, and the fifth
      // goes over the limit and restarts the stream.
      ASSERT_EQ(board().Control("loadcell PB1 overflows 1"), "ok");
      auto msg = s.ProcessBatch(reactor().Monotonic());
      ASSERT_TRUE(msg.has_value());
      const std::int64_t overflows = msg->Find("overflows")->AsInt();
      if (batch < 5) {
        EXPECT_EQ(overflows, batch) << batch;
      } else if (batch == 5) {
        EXPECT_EQ(overflows, 0) << "the restart starts the count afresh";
      }
    }
    // The sixth batch is only the first in a new row, so it must not restart the stream again.
    EXPECT_EQ(log().Count("lc1: Forced sensor restart due to overflows"), 1);
    // The first start is the test's own and the second comes from the restart.
    EXPECT_EQ(log().Count("dlc starting 'lc1' measurements"), 2);
    ASSERT_TRUE(s.FinishMeasurements().has_value());
  });
}

}  // namespace
}  // namespace zelto::dravik_load_cell
