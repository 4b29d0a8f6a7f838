#include "motionhost/internal/extras/load_cell/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "motionhost/internal/extras/load_cell/load_cell.h"
#include "motionhost/internal/extras/load_cell/testing/fake_sensor.h"

namespace zelto::load_cell {
namespace {

using testing::FakeSensor;

class CollectorTest : public testing::LoadCellFixture {
 protected:
  void SetUp() override {
    LoadCellFixture::SetUp();
    sensor_ = Sensor(250);
    auto lc = LoadCell::New(Config("[load_cell]\n", "load_cell"), sensor_);
    ASSERT_TRUE(lc.has_value());
    lc_ = *lc;
  }
  double Now() { return sensor_->mcu->EstimatedPrintTime(reactor_->Monotonic()); }

  std::shared_ptr<FakeSensor> sensor_;
  std::shared_ptr<LoadCell> lc_;
};

TEST_F(CollectorTest, CollectMinStopsAfterTheBatchThatReachesTheCount) {
  OnReactor([&] {
    auto c = lc_->GetCollector();
    auto got = c->CollectMin(250);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_GE(got->rows.size(), 250u);
    EXPECT_LT(got->rows.size(), 250u + 26) << "no more than the batch that reached it";
    EXPECT_FALSE(got->errors.has_value());
    EXPECT_FALSE(c->IsStarted());

    const double before = reactor_->Monotonic();
    auto none = lc_->GetCollector()->CollectMin(0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->rows.empty());
    EXPECT_EQ(reactor_->Monotonic(), before) << "nothing to wait for";
  });
}

TEST_F(CollectorTest, CollectUntilReturnsAtOnceWhenARowAtTheTimeIsKept) {
  OnReactor([&] {
    auto c = lc_->GetCollector();
    c->StartCollecting();
    Sleep(0.5);
    const auto pulled = c->Pull().rows;
    ASSERT_FALSE(pulled.empty());
    const double last = pulled.back().AsList()[0].AsDouble();
    const double before = reactor_->Monotonic();
    auto got = c->CollectUntil(last - 0.1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(reactor_->Monotonic(), before);
    // Later rows end the collection as they arrive.
    auto c2 = lc_->GetCollector();
    c2->StartCollecting(Now());
    const double until = Now() + 0.3;
    auto got2 = c2->CollectUntil(until);
    ASSERT_TRUE(got2.has_value());
    for (const auto& r : got2->rows) EXPECT_LE(r.AsList()[0].AsDouble(), until);
    EXPECT_GE(got2->rows.size(), 70u);
  });
}

TEST_F(CollectorTest, ASilentStreamTimesOutAndCountersReportTheirGrowth) {
  OnReactor([&] {
    sensor_->stalled = true;
    const double start = Now();
    auto got = lc_->GetCollector()->CollectMin(25);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "LoadCellSampleCollector timed out! Collected 0 samples, Errors: 0, Overflows: 0");
    // The deadline: one second plus the samples' own time.
    EXPECT_NEAR(Now() - start, 1.1, 0.06);

    sensor_->stalled = false;
    sensor_->overflows = 5;
    auto c = lc_->GetCollector();
    c->StartCollecting();
    Sleep(0.2);
    sensor_->overflows = 7;
    Sleep(0.2);
    EXPECT_EQ(c->StopCollecting().errors, (SensorErrors{0, 2}));
    // A counter that went back (a sensor restart) counts as no growth.
    c->StartCollecting();
    Sleep(0.2);
    sensor_->overflows = 1;
    Sleep(0.2);
    EXPECT_EQ(c->StopCollecting().errors, std::nullopt);
  });
}

TEST_F(CollectorTest, FileOutputReturnsOneRowOfZerosAtOnce) {
  sensor_->mcu->file_output = true;
  OnReactor([&] {
    const double before = reactor_->Monotonic();
    auto got = lc_->GetCollector()->CollectUntil(Now() + 5);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->rows, (value::List{value::List{0.0, 0.0, 0.0}}));
    EXPECT_EQ(reactor_->Monotonic(), before);
  });
}

TEST_F(CollectorTest, ASecondStartChangesNothingAndWindowsKeepTheirRows) {
  OnReactor([&] {
    auto c = lc_->GetCollector();
    c->StartCollecting(Now() + 1000);
    c->StartCollecting(0);
    Sleep(0.3);
    EXPECT_TRUE(c->Pull().rows.empty()) << "the first window stays";
    EXPECT_TRUE(c->IsStarted());
    c->StopCollecting();
    // An abandoned collector is cut after 60 s worth of rows.
    auto forgotten = lc_->GetCollector();
    forgotten->StartCollecting();
    Sleep(61);
    EXPECT_FALSE(forgotten->IsStarted());
    EXPECT_LE(forgotten->Pull().rows.size(), 250u * 60 + 26);
  });
}

TEST(APIClientHelper, ClientsThatAnswerFalseAreDroppedAndTheOthersKeepTheirOrder) {
  auto h = APIClientHelper::New(nullptr);
  std::vector<std::string> calls;
  auto client = [&](std::string name, int lives) {
    auto left = std::make_shared<int>(lives);
    return [&calls, name, left](const value::Value&) {
      calls.push_back(name);
      return --*left > 0;
    };
  };
  ASSERT_TRUE(h->AddClient(client("a", 100)).has_value());
  ASSERT_TRUE(h->AddClient(client("b", 1)).has_value());
  ASSERT_TRUE(h->AddClient(client("c", 100)).has_value());
  h->Send(value::Value());
  h->Send(value::Value());
  EXPECT_THAT(calls, ::testing::ElementsAre("a", "b", "c", "a", "c"));
  EXPECT_EQ(h->ClientCount(), 2u);

  // A failing start callback is returned, and the client stays.
  auto failing = APIClientHelper::New(nullptr, [] { return common::Status(common::Fail(common::Error("no stream"))); });
  auto st = failing->AddClient([](const value::Value&) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "no stream");
  EXPECT_EQ(failing->ClientCount(), 1u);
}

TEST(SelectColumn, SkipsRowsTooShortAndReadsNonNumbersAsZero) {
  const value::List rows{value::List{1, 2, 3, 4}, value::List{5, 6}, value::List{7, 8, "x", 9}};
  EXPECT_EQ(SelectColumn(rows, 2), (std::vector<double>{3, 0}));
  EXPECT_EQ(ToInt(value::Value(-3.9)), -3);
  EXPECT_EQ(ToInt(value::Value()), 0);
}

}  // namespace
}  // namespace zelto::load_cell
