/*
 * Exercises the batch helper on a real reactor, with callbacks that count their calls and can be
 * made to fail or return nothing. Each test body runs as a reactor callback and gives time to the
 * timers with Wait, so the waits are chosen against the batch interval in use. The float
 * formatting is checked separately, without a reactor.
 */
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelto::extras::bulk_sensor {
namespace {

TEST(BulkSensorFormatTest, FormatFloat) {
  // The pairs sit on both sides of the switch to exponents: 123456 stays plain and gains ".0"
  // while 1e6 does not, and 0.0001 stays plain while 0.00001 does not.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},         {123456., "123456.0"}, {1234567., "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {3., "3.0"},           {-2., "-2.0"},              {0.5, "0.5"},
      {1e6, "1e+06"},       {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(FormatFloat(v), want) << v;
  EXPECT_EQ(FormatFloatList({1., 2.5}), "[1.0, 2.5]");
  EXPECT_EQ(FormatFloatList({}), "[]");
}

class BatchBulkHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
  }
  std::shared_ptr<BatchBulkHelper> Helper(double interval = 0.) {
    BatchBulkConfig cfg;
    // The counter goes up for failed and empty batches too, so "data" carries the number of the
    // callback run, beginning at 1.
    cfg.BatchCallback = [this](double) -> common::Result<value::Value> {
      ++batches;
      if (batch_error) return common::Fail(*batch_error);
      if (empty_batch) return value::Value(value::Map{});
      return value::Value(value::Map{{"data", value::Value(batches)}});
    };
    cfg.StartCallback = [this]() -> common::Status {
      ++starts;
      if (start_error) return common::Fail(*start_error);
      return common::Ok();
    };
    cfg.StopCallback = [this]() -> common::Status {
      ++stops;
      return common::Ok();
    };
    cfg.BatchInterval = interval;
    return BatchBulkHelper::New(printer_.get(), std::move(cfg));
  }
  // Blocks in Run until the body has finished and End is called, so the body may capture locals by
  // reference. A failing ASSERT inside the body leaves only the body, and End is still reached.
  void OnReactor(const std::function<void()>& body) {
    reactor_->RegisterCallback([&](double) {
      body();
      reactor_->End();
      return value::Value();
    });
    ASSERT_TRUE(reactor_->Run().has_value());
  }
  void Wait(double s) { reactor_->Pause(reactor_->Monotonic() + s); }

  // Declared before printer_, which holds a raw pointer to it, so it is destroyed after the
  // printer.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  int batches = 0, starts = 0, stops = 0;
  bool empty_batch = false;
  std::optional<common::Error> start_error, batch_error;
};

TEST_F(BatchBulkHelperTest, IntervalDefaultsAndChanges) {
  EXPECT_EQ(Helper(0.)->BatchInterval(), 0.5);
  EXPECT_EQ(Helper(0.1)->BatchInterval(), 0.1);
  // A negative interval would keep the reactor spinning.
  auto h = Helper(-1.);
  EXPECT_EQ(h->BatchInterval(), 0.5);
  ASSERT_TRUE(h->SetBatchInterval(0.25).has_value());
  EXPECT_EQ(h->BatchInterval(), 0.25);
  // Zero is refused here although the config accepts it as a request for the default; each refusal
  // must leave 0.25 in force.
  for (double bad : {0., -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(h->SetBatchInterval(bad).has_value()) << bad;
    EXPECT_EQ(h->BatchInterval(), 0.25);
  }
}

TEST_F(BatchBulkHelperTest, ClientsStartAndStopTheSensor) {
  auto h = Helper(0.05);
  std::vector<int> got_a, got_b;
  // With 2, a stays after its first batch, since 1 < 2, and declines at its second, since 2 < 2 is
  // false.
  int decline_a_after = 2;
  OnReactor([&] {
    auto a = h->AddClient([&](const value::Value& m) {
      got_a.push_back(static_cast<int>(m.Find("data")->AsInt()));
      return static_cast<int>(got_a.size()) < decline_a_after;
    });
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, 1);
    // The start runs at a later turn of the reactor; a second client queues none.
    EXPECT_FALSE(h->IsStarted());
    auto b = h->AddClient([&](const value::Value& m) {
      got_b.push_back(static_cast<int>(m.Find("data")->AsInt()));
      return got_b.size() < 4;
    });
    EXPECT_EQ(*b, 2);
    // Shorter than the 0.05 s interval: long enough for the scheduled start to run, but too short
    // for a first batch.
    Wait(0.01);
    EXPECT_TRUE(h->IsStarted());
    EXPECT_EQ(starts, 1);
    // Room for about ten periods where b needs four, which leaves slack on a slow machine.
    Wait(0.5);
    // a declined its second batch; b got that batch too and kept going until it
    // declined, which stopped the sensor.
    EXPECT_EQ(got_a, (std::vector<int>{1, 2}));
    EXPECT_EQ(got_b, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(h->IsStarted());
    EXPECT_EQ(stops, 1);
    // A new client restarts with a fresh start and the next id.
    auto c = h->AddClient([&](const value::Value&) { return false; });
    // Ids go on counting after a stop has cleared the list, so an old id never names a new client.
    EXPECT_EQ(*c, 3);
    Wait(0.2);
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 2);
  });
}

TEST_F(BatchBulkHelperTest, RemovingTheLastClientKeepsItRunning) {
  auto h = Helper(0.02);
  OnReactor([&] {
    auto a = h->AddClient([](const value::Value&) { return true; });
    Wait(0.01);
    // Happens about 0.01 s in, before the first batch is due at 0.02 s, so every batch counted
    // below ran without a client. The unknown id 99 must simply be ignored.
    h->RemoveClient(*a);
    h->RemoveClient(99);
    Wait(0.1);
    EXPECT_TRUE(h->IsStarted());
    EXPECT_GT(batches, 1);
  });
}

TEST_F(BatchBulkHelperTest, FailuresDropEveryClient) {
  // Before the reactor runs, the start is synchronous and reports its error.
  auto h = Helper(0.02);
  start_error = common::Error("no chip");
  // The reactor is not running yet, so AddClient calls Start directly.
  auto r = h->AddClient([](const value::Value&) { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no chip");
  EXPECT_FALSE(h->IsStarted());
  start_error.reset();

  int calls = 0;
  std::vector<std::string> told;
  OnReactor([&] {
    // A start that fails at a later turn of the reactor tells the waiting client.
    start_error = common::Error("no chip");
    (void)h->AddClient([&](const value::Value& m) {
      if (const value::Value* e = m.Find("error")) told.push_back(e->AsText());
      return false;
    });
    Wait(0.01);
    EXPECT_EQ(told, std::vector<std::string>{"no chip"});
    told.clear();
    start_error.reset();

    (void)h->AddClient([&](const value::Value& m) {
      if (const value::Value* e = m.Find("error")) told.push_back(e->AsText());
      // The error notice counts as a call too, which is why the count to compare with is read only
      // after the failure has been delivered.
      return ++calls > 0;
    });
    Wait(0.05);
    EXPECT_GT(calls, 0);
    batch_error = common::Error("lost data");
    Wait(0.1);
    EXPECT_FALSE(h->IsStarted());
    // Only the failed batch ran the stop callback; the two starts that failed did not, since Start
    // resets its state without going through Stop.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(told, std::vector<std::string>{"lost data"}) << "a dropped client learns why";
    const int seen = calls;
    batch_error.reset();
    Wait(0.1);
    EXPECT_EQ(calls, seen) << "a failed batch drops the clients";
  });
}

TEST_F(BatchBulkHelperTest, AClientToldOfAFailureCanSubscribeAgain) {
  auto h = Helper(0.02);
  int data_batches = 0;
  // Held in a named std::function so that the callback can pass itself to AddClient again.
  std::function<bool(const value::Value&)> client = [&](const value::Value& m) {
    if (m.Find("error") != nullptr) {
      (void)h->AddClient(client);
      return false;
    }
    ++data_batches;
    return true;
  };
  OnReactor([&] {
    (void)h->AddClient(client);
    Wait(0.05);
    batch_error = common::Error("lost data");
    // Longer than one 0.02 s period, so at least one batch fails before the error is cleared.
    Wait(0.03);
    batch_error.reset();
    const int before = data_batches;
    Wait(0.1);
    EXPECT_TRUE(h->IsStarted());
    // One start for the first subscription and at least one for the new subscription made from
    // inside the error notice.
    EXPECT_GE(starts, 2);
    EXPECT_GT(data_batches, before);
  });
}

TEST_F(BatchBulkHelperTest, EmptyBatchesReachNoClient) {
  auto h = Helper(0.02);
  empty_batch = true;
  int calls = 0;
  OnReactor([&] {
    (void)h->AddClient([&](const value::Value&) { return ++calls > 0; });
    Wait(0.1);
    // The timer has to be rescheduled after an empty batch, otherwise the count would stop at one.
    EXPECT_GT(batches, 2);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(h->IsStarted());
  });
}

}  // namespace
}  // namespace zelto::extras::bulk_sensor
